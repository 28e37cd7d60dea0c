#include "Norvox/TTS/LuxTTS/LuxTtsModelStore.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsResourceDownloader.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/StringFormat.hpp"

#include <chrono>

namespace norvox {
namespace {

using platform::coreml::MLComputeUnits;

const AppLogger& storeLogger() {
    static const AppLogger instance("LuxTtsModelStore");
    return instance;
}

std::string seconds(std::chrono::steady_clock::duration elapsed) {
    return platform::formatted("%.2f", std::chrono::duration<double>(elapsed).count());
}

} // namespace

LuxTtsModelStore::LuxTtsModelStore(platform::files::FileSystem& files, std::optional<std::filesystem::path> directory,
                                   std::string variant, std::optional<MLComputeUnits> computeUnitsOverride)
    : files_(files), directory_(std::move(directory)), variant_(std::move(variant)),
      computeUnitsOverride_(computeUnitsOverride) {}

MLComputeUnits LuxTtsModelStore::encoderComputeUnits() const {
    if (computeUnitsOverride_) return *computeUnitsOverride_;
    return variant_ == ModelNames::LuxTts::aneVariant ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::cpuAndGPU;
}

MLComputeUnits LuxTtsModelStore::vocoderComputeUnits() const {
    return computeUnitsOverride_.value_or(MLComputeUnits::cpuAndGPU);
}

void LuxTtsModelStore::loadIfNeeded(const ProgressHandler& progressHandler,
                                    const platform::CancellationToken& cancellation) {
    const std::lock_guard lock(mutex_);
    if (textEncoder_) return;
    const auto folder =
        LuxTtsResourceDownloader::ensureModels(files_, directory_, variant_, progressHandler, cancellation);
    repoDirectory_ = folder;
    storeLogger().info("Loading LuxTTS CoreML models (" + variant_ + "/) from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    textEncoder_ = loadModel(folder, ModelNames::LuxTts::textEncoderFile(variant_), encoderComputeUnits());
    fmDecoder_ = loadModel(folder, ModelNames::LuxTts::fmDecoderFile(variant_), encoderComputeUnits());
    tokenizer_ = std::make_shared<const LuxTtsTokenizer>(files_, folder / ModelNames::LuxTts::tokensFile);
    storeLogger().info("LuxTTS models loaded in " + seconds(std::chrono::steady_clock::now() - start) + "s");
}

std::shared_ptr<platform::coreml::MLModel> LuxTtsModelStore::loadModel(const std::filesystem::path& folder,
                                                                       const std::string& fileName,
                                                                       MLComputeUnits units) const {
    const auto path = folder / fileName;
    if (!platform::files::exists(files_, path)) throw LuxTtsError::modelFileNotFound(fileName);
    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(units);
    std::shared_ptr<platform::coreml::MLModel> model;
    try {
        model = loadModelBundle(path, configuration);
    } catch (const std::exception& error) {
        throw LuxTtsError::corruptedModel(fileName, error.what());
    }
    storeLogger().info("Loaded " + fileName);
    return model;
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
    if (const auto found = vocoders_.find(bucket); found != vocoders_.end()) return found->second;
    if (!repoDirectory_) throw LuxTtsError::notInitialized();
    const std::string file(bucket == 282 ? ModelNames::LuxTts::vocoder282File : ModelNames::LuxTts::vocoder555File);
    auto model = loadModel(*repoDirectory_, file, vocoderComputeUnits());
    vocoders_.emplace(bucket, model);
    return model;
}

void LuxTtsModelStore::unload() {
    const std::lock_guard lock(mutex_);
    textEncoder_.reset();
    fmDecoder_.reset();
    vocoders_.clear();
    tokenizer_.reset();
}

} // namespace norvox
