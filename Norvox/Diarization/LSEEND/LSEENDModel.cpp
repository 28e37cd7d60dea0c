/*
 * Turns a compiled LS-EEND bundle, from a local path or fetched from the hub, into a model that
 * returns speaker probabilities chunk by chunk. Construction loads the bundle and then decodes the
 * geometry stored in its metadata; that geometry later sizes each readback. A prediction takes its
 * results from the tensor the input owns, drops the warm-up frames and packs the remaining rows
 * tightly. One mutex per model covers both the run and the readback.
 */
#include "Norvox/Diarization/LSEEND/LSEENDModel.hpp"

#include "Norvox/Diarization/LSEEND/LSEENDError.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <cstring>

namespace norvox {
namespace {

std::shared_ptr<platform::coreml::MLModel> loadModel(const std::filesystem::path& url,
                                                     platform::coreml::MLComputeUnits computeUnits) {
    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(computeUnits);
    return loadModelBundle(url, configuration);
}

// The geometry travels inside the bundle, so a model without this entry is rejected at load time,
// before any buffer could be sized from it.
LSEENDMetadata metadataOf(const platform::coreml::MLModel& model) {
    const auto& creatorDefined = model.modelDescription().metadata.creatorDefined;
    auto config = creatorDefined.find("config");
    if (config == creatorDefined.end()) {
        throw LSEENDError::initializationFailed("No `config` found in model metadata");
    }
    return LSEENDMetadata::decode(config->second);
}

} // namespace

// The initialisers run in declaration order, model_ before metadata_, and metadataOf dereferences
// model_. Swapping the two members in the class would read a null pointer.
LSEENDModel::LSEENDModel(const std::filesystem::path& modelURL, platform::coreml::MLComputeUnits computeUnits)
    : model_(loadModel(modelURL, computeUnits)), metadata_(metadataOf(*model_)) {}

std::shared_ptr<LSEENDModel>
LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                 const std::optional<std::filesystem::path>& cacheDirectory,
                                 platform::coreml::MLComputeUnits computeUnits, const ProgressHandler& progressHandler,
                                 const ModelHub& hub) {
    auto& files = hub.fileSystem();
    const auto base = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    platform::files::createDirectories(files, base);
    const auto repo = ModelNames::LSEEND::repo(variant);
    const auto repoFolder = base / folderName(repo);
    const auto fileName = ModelNames::LSEEND::fileName(variant, stepSize);
    const auto sub = subPath(repo);
    // The path inside the repository is reused below the local folder, so the existence check, the
    // download and the load all refer to the same place. A repository without a sub path uses the
    // bare file name.
    const auto hubPath = sub ? *sub + "/" + fileName : fileName;
    const auto location = repoFolder / hubPath;
    if (!platform::files::exists(files, location)) {
        AppLogger("LS-EEND Model")
            .info("Models not found in cache at " + location.string() + "; downloading " + hubPath + "\u2026");
        SubdirectoryDownloadOptions options;
        options.progressHandler = progressHandler;
        options.hub = &hub;
        ModelHub::downloadSubdirectory(repo, hubPath, repoFolder, options);
        // A download that returns normally does not prove that this bundle arrived, so the path is
        // tested again and the error names both locations.
        if (!platform::files::exists(files, location)) {
            throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " +
                                                    location.string() + ". Expected HF path: " + hubPath);
        }
    }
    return std::make_shared<LSEENDModel>(location, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    // Held until the copy below is finished, so no other prediction on this model can start
    // between the run and the readback.
    std::lock_guard guard(lock_);
    model_->prediction(input, input.predictionOptions());
    // Clamping keeps the frame count within 0 to chunkSize. With a chunkSize of 10, a warm-up of 4
    // leaves 6 frames, while 12 is cut to 10 and leaves none; the result is then empty although
    // the model has already run.
    const auto warmup = std::clamp<std::int64_t>(input.warmupFrames(), 0, metadata_.chunkSize);
    const auto frames = metadata_.chunkSize - warmup;
    const auto speakers = metadata_.maxSpeakers;
    if (frames < 1 || speakers < 1) return {};
    const auto& probs = *input.outputProbs();
    if (probs.strides().back() != 1) {
        throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " +
                                           platform::coreml::describeShape(probs.strides()) + ".");
    }
    // Rows may be padded, so the source advances by the stride and the result by the speaker
    // count. With a stride of 16, 10 speakers and 4 warm-up frames, reading starts at float 64 and
    // each row copies 10 floats and skips 6.
    const auto rowStride = probs.strides()[1];
    const auto* source = static_cast<const float*>(probs.dataPointer()) + warmup * rowStride;
    std::vector<float> result(static_cast<std::size_t>(frames * speakers));
    for (std::int64_t f = 0; f < frames; ++f)
        std::memcpy(result.data() + f * speakers, source + f * rowStride,
                    static_cast<std::size_t>(speakers) * sizeof(float));
    return result;
}

} // namespace norvox
