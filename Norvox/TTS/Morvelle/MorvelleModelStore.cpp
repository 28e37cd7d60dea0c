/*
 * Fetches, loads and hands out the models and vocabulary that a synthesis needs. Loading fills
 * three shared pointers in turn under one mutex, and the getters copy them out under the same
 * mutex or throw when they are empty. As the mutex is held through download and loading, even
 * hasModels() waits until a running load ends.
 */
#include "Norvox/TTS/Morvelle/MorvelleModelStore.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Common/CompiledModelLoader.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"
#include "Norvox/TTS/Common/TtsModelFolder.hpp"
#include "Norvox/TTS/Morvelle/MorvelleError.hpp"
#include "platform/core/Files.hpp"

namespace norvox {
namespace {

using platform::coreml::MLComputeUnits;

const AppLogger& logger() {
    // Built on first use; the language makes the initialization of a local static thread-safe.
    static const AppLogger instance(TtsEngineLoggers::loggerFor("MorvelleModelStore"));
    return instance;
}

// The name of an accepted setting; anything else is refused with its own name.
std::string unitsName(MLComputeUnits units) { return std::string(platform::coreml::name(units).value_or("unknown")); }

} // namespace

MorvelleModelStore::MorvelleModelStore(const ModelHub& hub, MorvelleVariant variant,
                                       std::optional<std::filesystem::path> directory, MLComputeUnits computeUnits)
    : hub_(hub), variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits) {}

void MorvelleModelStore::loadIfNeeded(const platform::CancellationToken& token) {
    const std::lock_guard lock(mutex_);
    // All three are required. If the vocabulary fails after the models have loaded, the models
    // stay set, so hasModels() is true while vocabulary() throws, and the next call loads all
    // three again.
    if (textModel_ && acousticModel_ && vocab_) return;
    // Only the two listed settings pass, so a setting added later is refused until it is named
    // here. Checking before ensureModels means a refused setting causes no download.
    if (computeUnits_ != MLComputeUnits::cpuOnly && computeUnits_ != MLComputeUnits::cpuAndNeuralEngine) {
        throw MorvelleError::unsupportedComputeUnits(unitsName(computeUnits_));
    }
    const auto folder = ensureModels(token);
    const CompiledModelLoader loader(hub_.fileSystem(), CompiledModelLoader::Errors::of<MorvelleError>(), token);
    textModel_ = loader.load(folder, std::string(ModelNames::Morvelle::textFile), computeUnits_);
    acousticModel_ = loader.load(folder, std::string(ModelNames::Morvelle::acousticFile), computeUnits_);
    // Any failure to load the vocabulary, not just an absent file, is reported as
    // modelFileNotFound, with the cause added to the file name.
    try {
        vocab_ = std::make_shared<const KokoroAneVocab>(
            KokoroAneVocab::load(hub_.fileSystem(), folder / ModelNames::Morvelle::vocabFile));
    } catch (const std::exception& error) {
        throw MorvelleError::modelFileNotFound(std::string(ModelNames::Morvelle::vocabFile) + ": " + error.what());
    }
    logger().info("Morvelle " + std::string(rawValue(variant_)) + " loaded from " + folder.string() + " (" +
                  unitsName(computeUnits_) + ")");
}

// The variant selects the repository, while the list of required files is the same for each
// variant.
std::filesystem::path MorvelleModelStore::ensureModels(const platform::CancellationToken& token) const {
    const auto& required = ModelNames::Morvelle::requiredModels();
    return TtsModelFolder::ensure({.repo = repo(variant_),
                                   .variant = std::nullopt,
                                   .requiredFiles = {required.begin(), required.end()},
                                   .directory = directory_,
                                   .presentLine = std::nullopt,
                                   .downloadingLine = "Downloading Morvelle " + std::string(rawValue(variant_)) +
                                                      " CoreML models from HuggingFace\u2026"},
                                  {.progressHandler = {}, .cancellation = token, .hub = &hub_}, logger(),
                                  TtsModelFolder::downloadFailedAs<MorvelleError>());
}

// Both pointers are copied under one lock, so the pair cannot be split by an unload in between,
// and the caller's copies keep the models alive afterwards.
MorvelleModelStore::Models MorvelleModelStore::models() const {
    const std::lock_guard lock(mutex_);
    if (!textModel_ || !acousticModel_) throw MorvelleError::notInitialized();
    return {textModel_, acousticModel_};
}

std::shared_ptr<const KokoroAneVocab> MorvelleModelStore::vocabulary() const {
    const std::lock_guard lock(mutex_);
    if (!vocab_) throw MorvelleError::notInitialized();
    return vocab_;
}

bool MorvelleModelStore::hasModels() const {
    const std::lock_guard lock(mutex_);
    return textModel_ && acousticModel_;
}

// Releases only the store's own references: a synthesis that already took the models can finish
// with them, and later getters throw until the next load.
void MorvelleModelStore::unload() {
    const std::lock_guard lock(mutex_);
    textModel_.reset();
    acousticModel_.reset();
    vocab_.reset();
}

} // namespace norvox
