/*
 * Loads one enhancement model and runs microphone audio through it. Both loaders end in a manager
 * that shares its model with every stream it makes. The file overload resamples and evens out
 * lengths, the mic-only overload supplies silence, and both then go through the two-signal
 * overload, which feeds a fresh stream and flushes it. No audio state stays in the manager between
 * calls.
 */
#include "Norvox/VAD/LocalVqeManager.hpp"

#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/VAD/LocalVqeError.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Paths.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <chrono>

namespace norvox {

namespace fs = std::filesystem;

// A null model is accepted here; makeStream() is where it turns into notInitialized.
LocalVqeManager::LocalVqeManager(LocalVqeConfig config, std::shared_ptr<const platform::coreml::MLModel> model)
    : config_(config), model_(std::move(model)) {}

fs::path LocalVqeManager::defaultBaseDirectory() { return platform::paths::applicationSupportDirectory() / "Norvox"; }

std::unique_ptr<LocalVqeManager> LocalVqeManager::load(LocalVqeConfig config, const VadLoadOptions& options) {
    // A steady clock keeps the logged duration right even if the system time is changed during a
    // download.
    const auto start = std::chrono::steady_clock::now();
    const auto modelFile = ModelNames::LocalVQE::modelFile(config.variant, config.chunk);
    const auto variantKey = ModelNames::LocalVQE::variantKey(config.variant, config.chunk);
    const auto models = ModelHub::loadModels(Repo::localVqe, {modelFile}, defaultBaseDirectory() / "Models",
                                             config.computeUnits, options.hubOptions(variantKey));
    const auto found = models.find(modelFile);
    // An absent entry and a null model are treated alike, so a manager returned by load() always
    // has a model.
    if (found == models.end() || !found->second)
        throw LocalVqeError::modelLoadingFailed(modelFile + " missing after download");
    auto manager = std::make_unique<LocalVqeManager>(config, found->second);
    const auto seconds =
        platform::decimalText(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2);
    manager->logger_.info("LocalVQE " + std::string(rawValue(config.variant)) + "/" +
                          std::string(rawValue(config.chunk)) + " loaded in " + seconds + "s");
    return manager;
}

std::unique_ptr<LocalVqeManager> LocalVqeManager::loadFromDirectory(LocalVqeConfig config,
                                                                    const fs::path& modelDirectory) {
    const auto path = modelDirectory / ModelNames::LocalVQE::modelFile(config.variant, config.chunk);
    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(config.computeUnits);
    // Both reading the bundle and building the manager are covered, so any standard exception
    // reaches the caller as modelLoadingFailed with the path.
    try {
        return std::make_unique<LocalVqeManager>(config, loadModelBundle(path, configuration));
    } catch (const std::exception& error) {
        throw LocalVqeError::modelLoadingFailed(path.string() + ": " + platform::describe(error));
    }
}

std::unique_ptr<LocalVqeStream> LocalVqeManager::makeStream() const {
    if (!model_) throw LocalVqeError::notInitialized();
    // The stream's constructor compares this block size with the model's input shape, so a
    // configuration that does not fit the model fails here, before any audio is taken.
    return std::make_unique<LocalVqeStream>(model_, samplesPerCall(config_.chunk));
}

// enhance() gives the whole blocks less the latency, and flush() gives exactly the rest. With
// 4096-sample blocks and 16000 samples in, enhance() returns 3 * 4096 - 256 = 12032 samples and
// flush() the remaining 3968, so the result has 16000.
std::vector<float> LocalVqeManager::process(std::span<const float> mic, std::span<const float> reference,
                                            const platform::CancellationToken& token) const {
    const auto stream = makeStream();
    auto enhanced = stream->enhance(mic, reference, token);
    const auto rest = stream->flush(token);
    enhanced.reserve(mic.size());
    enhanced.insert(enhanced.end(), rest.begin(), rest.end());
    return enhanced;
}

std::vector<float> LocalVqeManager::process(std::span<const float> mic,
                                            const platform::CancellationToken& token) const {
    // Must match the microphone's length, because the stream rejects signals of unequal size.
    const std::vector<float> silence(mic.size(), 0.0f);
    return process(mic, silence, token);
}

std::vector<float> LocalVqeManager::process(const fs::path& micFile, const std::optional<fs::path>& referenceFile,
                                            const platform::CancellationToken& token) const {
    const auto mic = audioConverter_.resampleAudioFile(micFile);
    auto reference = referenceFile ? audioConverter_.resampleAudioFile(*referenceFile) : std::vector<float>();
    // With 16000 microphone samples, a reference of 12000 gains 4000 zeros and one of 20000 loses
    // its last 4000; without a file the empty vector becomes all zeros.
    reference.resize(mic.size(), 0.0f);
    return process(mic, reference, token);
}

} // namespace norvox
