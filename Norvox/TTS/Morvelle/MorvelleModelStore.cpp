#include "Norvox/TTS/Morvelle/MorvelleModelStore.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"
#include "Norvox/TTS/Morvelle/MorvelleError.hpp"
#include "platform/core/Files.hpp"

namespace norvox {
namespace {

using platform::coreml::MLComputeUnits;

const AppLogger& logger() {
    static const AppLogger instance("MorvelleModelStore");
    return instance;
}

// The name of an accepted setting; anything else is refused with its own name.
std::string unitsName(MLComputeUnits units) { return std::string(platform::coreml::name(units).value_or("unknown")); }

} // namespace

MorvelleModelStore::MorvelleModelStore(platform::files::FileSystem& files, MorvelleVariant variant,
                                       std::optional<std::filesystem::path> directory, MLComputeUnits computeUnits)
    : files_(files), variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits) {}

void MorvelleModelStore::loadIfNeeded() {
    const std::lock_guard lock(mutex_);
    if (textModel_ && acousticModel_ && vocab_) return;
    if (computeUnits_ != MLComputeUnits::cpuOnly && computeUnits_ != MLComputeUnits::cpuAndNeuralEngine) {
        throw MorvelleError::unsupportedComputeUnits(unitsName(computeUnits_));
    }
    const auto folder = ensureModels();
    textModel_ = loadModel(folder, ModelNames::Morvelle::textFile);
    acousticModel_ = loadModel(folder, ModelNames::Morvelle::acousticFile);
    try {
        vocab_ = std::make_shared<const KokoroAneVocab>(
            KokoroAneVocab::load(files_, folder / ModelNames::Morvelle::vocabFile));
    } catch (const std::exception& error) {
        throw MorvelleError::modelFileNotFound(std::string(ModelNames::Morvelle::vocabFile) + ": " + error.what());
    }
    logger().info("Morvelle " + std::string(rawValue(variant_)) + " loaded from " + folder.string() + " (" +
                  unitsName(computeUnits_) + ")");
}

std::filesystem::path MorvelleModelStore::ensureModels() const {
    std::filesystem::path root;
    if (directory_) {
        root = *directory_;
    } else {
        root = TtsCacheDirectory::ensure(files_) / "Models";
        platform::files::createDirectories(files_, root);
    }
    auto folder = root / folderName(repo(variant_));
    bool complete = true;
    for (const auto& name : ModelNames::Morvelle::requiredModels()) {
        complete = complete && platform::files::exists(files_, folder / name);
    }
    if (complete) return folder;
    logger().info("Downloading Morvelle " + std::string(rawValue(variant_)) + " CoreML models from HuggingFace\u2026");
    try {
        ModelDownloadOptions options;
        options.fileSystem = files_;
        ModelHub::download(repo(variant_), root, options);
    } catch (const std::exception& error) {
        throw MorvelleError::downloadFailed(error.what());
    }
    return folder;
}

std::shared_ptr<platform::coreml::MLModel> MorvelleModelStore::loadModel(const std::filesystem::path& folder,
                                                                         std::string_view fileName) const {
    const auto path = folder / fileName;
    if (!platform::files::exists(files_, path)) throw MorvelleError::modelFileNotFound(std::string(fileName));
    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(computeUnits_);
    try {
        return loadModelBundle(path, configuration);
    } catch (const std::exception& error) {
        throw MorvelleError::corruptedModel(std::string(fileName), error.what());
    }
}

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

void MorvelleModelStore::unload() {
    const std::lock_guard lock(mutex_);
    textModel_.reset();
    acousticModel_.reset();
    vocab_.reset();
}

} // namespace norvox
