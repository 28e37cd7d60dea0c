/*
 * Loads and keeps the encoder and the per-bucket synthesizer models of one variant, handing them
 * out as shared pointers. loadIfNeeded() comes first: it finds or downloads the repository folder
 * and remembers it, and synthesizer() later loads bucket models from there on demand. One mutex
 * guards the models and the folder.
 */
#include "Norvox/TTS/Tessary/TessaryModelStore.hpp"

#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"
#include "Norvox/TTS/Tessary/TessaryConstants.hpp"
#include "Norvox/TTS/Tessary/TessaryError.hpp"
#include "Norvox/TTS/Tessary/TessaryResourceDownloader.hpp"
#include "platform/coreml/MLModel.hpp"

namespace norvox {

// loader_ is built from download_, so download_ has to stay declared before it in the class.
TessaryModelStore::TessaryModelStore(TessaryVariant variant, std::optional<std::filesystem::path> directory,
                                     platform::coreml::MLComputeUnits computeUnits, ModelSetLoadOptions download)
    : logger_(TtsEngineLoggers::loggerFor("TessaryModelStore")), variant_(variant), directory_(std::move(directory)),
      computeUnits_(computeUnits), download_(std::move(download)),
      loader_(download_.fileSystem(), CompiledModelLoader::Errors::of<TessaryError>(), download_.cancellation),
      bucketModels_(TessaryConstants::frameBuckets) {}

void TessaryModelStore::loadIfNeeded() {
    const std::lock_guard guard(lock_);
    // The encoder marks the store as loaded and is assigned last, so a load that throws leaves it
    // null and the next call tries again.
    if (encoder_) return;
    const auto repoDir = TessaryResourceDownloader::ensureModels(variant_, directory_, download_);
    repoDirectory_ = repoDir;
    encoder_ = loader_.load(repoDir, std::string(ModelNames::Tessary::encoderFile), computeUnits_);
    logger_.info("Tessary " + std::string(rawValue(variant_)) + " encoder loaded from " + repoDir.string());
}

TessaryModelStore::Model TessaryModelStore::encoder() const {
    const std::lock_guard guard(lock_);
    if (!encoder_) throw TessaryError::notInitialized();
    return encoder_;
}

std::int64_t TessaryModelStore::bucketFor(std::int64_t frames) {
    if (const auto bucket = BucketedModels<Model>::bucketFor(TessaryConstants::frameBuckets, frames)) return *bucket;
    throw TessaryError::durationOverflow(frames, TessaryConstants::maxFrames);
}

TessaryModelStore::Bucket TessaryModelStore::synthesizer(std::int64_t frames) {
    // Runs before the lock and the folder check, so too many frames give durationOverflow even on
    // a store that was never loaded.
    const auto bucket = bucketFor(frames);
    const std::lock_guard guard(lock_);
    if (const auto* kept = bucketModels_.find(bucket)) return {*kept, bucket};
    if (!repoDirectory_) throw TessaryError::notInitialized();
    // Loading under the lock keeps two callers from loading the same bucket twice. The reference
    // points into bucketModels_, and the return below copies the shared pointer before the guard
    // lets go.
    const auto& model = bucketModels_.model(bucket, [&](std::int64_t frameCount) {
        return loader_.load(*repoDirectory_, ModelNames::Tessary::synthesizerFile(static_cast<int>(frameCount)),
                            computeUnits_);
    });
    logger_.info("Tessary " + std::string(rawValue(variant_)) + " synthesizer bucket f" + std::to_string(bucket) +
                 " loaded");
    return {model, bucket};
}

// Models already handed out live on through their shared pointers. Afterwards encoder() throws
// until loadIfNeeded() runs again, while synthesizer() can still reload from the remembered
// folder.
void TessaryModelStore::unload() {
    const std::lock_guard guard(lock_);
    encoder_.reset();
    bucketModels_.clear();
}

} // namespace norvox
