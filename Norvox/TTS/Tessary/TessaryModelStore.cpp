#include "Norvox/TTS/Tessary/TessaryModelStore.hpp"

#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Tessary/TessaryConstants.hpp"
#include "Norvox/TTS/Tessary/TessaryError.hpp"
#include "Norvox/TTS/Tessary/TessaryResourceDownloader.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace norvox {

TessaryModelStore::TessaryModelStore(TessaryVariant variant, std::optional<std::filesystem::path> directory,
                                     platform::coreml::MLComputeUnits computeUnits)
    : logger_("TessaryModelStore"), variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits) {}

void TessaryModelStore::loadIfNeeded() {
    const std::lock_guard guard(lock_);
    if (encoder_) return;
    const auto repoDir = TessaryResourceDownloader::ensureModels(variant_, directory_);
    repoDirectory_ = repoDir;
    encoder_ = loadModel(repoDir, std::string(ModelNames::Tessary::encoderFile));
    logger_.info("Tessary " + std::string(rawValue(variant_)) + " encoder loaded from " + repoDir.string());
}

TessaryModelStore::Model TessaryModelStore::encoder() const {
    const std::lock_guard guard(lock_);
    if (!encoder_) throw TessaryError::notInitialized();
    return encoder_;
}

std::int64_t TessaryModelStore::bucketFor(std::int64_t frames) {
    for (const auto bucket : TessaryConstants::frameBuckets)
        if (bucket >= frames) return bucket;
    throw TessaryError::durationOverflow(frames, TessaryConstants::maxFrames);
}

TessaryModelStore::Bucket TessaryModelStore::synthesizer(std::int64_t frames) {
    const auto bucket = bucketFor(frames);
    const std::lock_guard guard(lock_);
    if (const auto found = bucketModels_.find(bucket); found != bucketModels_.end()) return {found->second, bucket};
    if (!repoDirectory_) throw TessaryError::notInitialized();
    auto model = loadModel(*repoDirectory_, ModelNames::Tessary::synthesizerFile(static_cast<int>(bucket)));
    bucketModels_[bucket] = model;
    logger_.info("Tessary " + std::string(rawValue(variant_)) + " synthesizer bucket f" + std::to_string(bucket) +
                 " loaded");
    return {model, bucket};
}

TessaryModelStore::Model TessaryModelStore::loadModel(const std::filesystem::path& repoDir,
                                                      const std::string& fileName) const {
    const auto url = repoDir / fileName;
    if (!platform::files::exists(platform::files::FileSystem::standard(), url)) {
        throw TessaryError::modelFileNotFound(fileName);
    }
    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(computeUnits_);
    try {
        return loadModelBundle(url, configuration);
    } catch (const std::exception& error) {
        throw TessaryError::corruptedModel(fileName, error.what());
    }
}

void TessaryModelStore::unload() {
    const std::lock_guard guard(lock_);
    encoder_.reset();
    bucketModels_.clear();
}

} // namespace norvox
