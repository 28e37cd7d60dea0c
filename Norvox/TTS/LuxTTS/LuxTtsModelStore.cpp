/*
 * Loads the models of one variant and hands them out as shared pointers. loadIfNeeded() has the
 * files ensured on disk, remembers their folder, then loads the encoder, decoder and tokenizer;
 * vocoder() later loads from that folder on demand. The getters throw until their object is
 * present. One mutex covers the folder and the loaded objects, and it stays held through downloads
 * and loads, so a getter called meanwhile waits for them to end.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsModelStore.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsResourceDownloader.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Files.hpp"

#include <array>
#include <chrono>

namespace norvox {
namespace {

using platform::coreml::MLComputeUnits;

// Built on first use, so the constructor can already pass it to loader_.
const AppLogger& storeLogger() {
    static const AppLogger instance(TtsEngineLoggers::loggerFor("LuxTtsModelStore"));
    return instance;
}

std::string seconds(std::chrono::steady_clock::duration elapsed) {
    return platform::decimalText(std::chrono::duration<double>(elapsed).count(), 2);
}

} // namespace

// The hub is kept by reference and must outlive the store. The two vocoder sizes are fixed here.
LuxTtsModelStore::LuxTtsModelStore(const ModelHub& hub, std::optional<std::filesystem::path> directory,
                                   std::string variant, std::optional<MLComputeUnits> computeUnitsOverride)
    : hub_(hub), loader_(hub.fileSystem(), CompiledModelLoader::Errors::of<LuxTtsError>(),
                         platform::CancellationToken::none(), storeLogger()),
      directory_(std::move(directory)), variant_(std::move(variant)), computeUnitsOverride_(computeUnitsOverride),
      vocoders_(std::array{282, 555}) {}

MLComputeUnits LuxTtsModelStore::encoderComputeUnits() const {
    if (computeUnitsOverride_) return *computeUnitsOverride_;
    // Without an override, a variant other than the Neural Engine one runs on CPU and GPU.
    return variant_ == ModelNames::LuxTts::aneVariant ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::cpuAndGPU;
}

MLComputeUnits LuxTtsModelStore::vocoderComputeUnits() const {
    return computeUnitsOverride_.value_or(MLComputeUnits::cpuAndGPU);
}

void LuxTtsModelStore::loadIfNeeded(const ProgressHandler& progressHandler,
                                    const platform::CancellationToken& cancellation) {
    const std::lock_guard lock(mutex_);
    if (textEncoder_) return;
    // The cancellation token and progress handler reach only this step; loader_ was built with a
    // token that never cancels.
    const auto folder =
        LuxTtsResourceDownloader::ensureModels(hub_, directory_, variant_, progressHandler, cancellation);
    // Recorded before the loads because vocoder() needs nothing else from this method to find its
    // files.
    repoDirectory_ = folder;
    storeLogger().info("Loading LuxTTS CoreML models (" + variant_ + "/) from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    textEncoder_ = loader_.load(folder, ModelNames::LuxTts::textEncoderFile(variant_), encoderComputeUnits());
    fmDecoder_ = loader_.load(folder, ModelNames::LuxTts::fmDecoderFile(variant_), encoderComputeUnits());
    tokenizer_ = std::make_shared<const LuxTtsTokenizer>(hub_.fileSystem(), folder / ModelNames::LuxTts::tokensFile);
    storeLogger().info("LuxTTS models loaded in " + seconds(std::chrono::steady_clock::now() - start) + "s");
}

std::shared_ptr<platform::coreml::MLModel> LuxTtsModelStore::textEncoder() const {
    const std::lock_guard lock(mutex_);
    if (!textEncoder_) throw LuxTtsError::notInitialized();
    return textEncoder_;
}

std::shared_ptr<platform::coreml::MLModel> LuxTtsModelStore::fmDecoder() const {
    const std::lock_guard lock(mutex_);
    if (!fmDecoder_) throw LuxTtsError::notInitialized();
    return fmDecoder_;
}

std::shared_ptr<const LuxTtsTokenizer> LuxTtsModelStore::tokenizer() const {
    const std::lock_guard lock(mutex_);
    if (!tokenizer_) throw LuxTtsError::notInitialized();
    return tokenizer_;
}

std::shared_ptr<platform::coreml::MLModel> LuxTtsModelStore::vocoder(int bucket) {
    const std::lock_guard lock(mutex_);
    // A kept vocoder is returned before the folder is looked at; the folder matters only for a new
    // load.
    if (const auto* kept = vocoders_.find(bucket)) return *kept;
    if (!repoDirectory_) throw LuxTtsError::notInitialized();
    // The callback runs with mutex_ held, and std::mutex is not recursive, so it must not call a
    // method that locks. vocoderComputeUnits() is fine here because it reads only a const member.
    return vocoders_.model(bucket, [&](std::int64_t size) {
        const std::string file(size == 282 ? ModelNames::LuxTts::vocoder282File : ModelNames::LuxTts::vocoder555File);
        return loader_.load(*repoDirectory_, file, vocoderComputeUnits());
    });
}

void LuxTtsModelStore::unload() {
    // Waits for a running load to finish. Callers that still hold a shared pointer keep their
    // model alive, while the store's getters throw until the next loadIfNeeded().
    const std::lock_guard lock(mutex_);
    textEncoder_.reset();
    fmDecoder_.reset();
    vocoders_.clear();
    tokenizer_.reset();
}

} // namespace norvox
