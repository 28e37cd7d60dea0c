#pragma once

#include "Norvox/Diarization/DiarizerModelsLoadOptions.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>

namespace norvox {

// The loaded model pair of the chunked diarizer, the powerset segmentation model and the speaker
// embedding model, with the wall-clock time the load took. Made only by its loaders, which fetch
// the pair from the hub into the package's model cache (with one purge-and-retry when a cached
// copy does not load) or load two folders the caller has. An immutable value; the models accept
// concurrent predictions, so copies may be used from any thread.
struct DiarizerModels {
    std::shared_ptr<const platform::coreml::MLModel> segmentationModel; // "pyannote_segmentation.mlmodelc"
    std::shared_ptr<const platform::coreml::MLModel> embeddingModel;    // "wespeaker_v2.mlmodelc"
    double compilationDuration = 0; // the whole load call, downloads and retry included (seconds)

    static const ModelNames::NameSet& requiredModelNames();
    // The diarizer's folder under the package's models root.
    static std::filesystem::path defaultModelsDirectory();
    // Low-precision GPU accumulation allowed; cpuAndNeuralEngine when the environment holds CI
    // (with any value), else all. Read on every call.
    static std::shared_ptr<platform::coreml::MLModelConfiguration> defaultConfiguration();

    // The pair from the cache folder, downloading what is missing. Throws the hub's download and
    // load errors (after its repair policy), DiarizerError(modelDownloadFailed) when the loaded
    // set lacks one of the two, and CancellationError.
    static DiarizerModels download(const DiarizerModelsLoadOptions& options = {});
    static DiarizerModels downloadIfNeeded(const DiarizerModelsLoadOptions& options = {});
    static DiarizerModels load(const DiarizerModelsLoadOptions& options = {});
    // Two compiled folders, loaded with the configuration as given, without the hub; the first
    // load error ends the call.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               std::shared_ptr<const platform::coreml::MLModelConfiguration> configuration = nullptr);

    // The pair taken from what a hub load gave, by file name; DiarizerError(modelDownloadFailed)
    // when either is missing.
    static DiarizerModels fromLoadedModels(const ModelHub::ModelMap& models, double compilationDuration);
};

} // namespace norvox
