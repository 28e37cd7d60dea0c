#pragma once

#include "Norvox/Diarization/Offline/OfflineDiarizerModelsLoadOptions.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace norvox {

// The loaded model set of the whole-file diarizer: segmentation, filter bank, embedding and PLDA
// projection models with the PLDA psi variances, fetched from the hub into the package's model
// cache with the hub's single purge-and-retry repair. An immutable value; the models accept
// concurrent predictions, so copies may be used from any thread.
struct OfflineDiarizerModels {
    std::shared_ptr<const platform::coreml::MLModel> segmentationModel; // "Segmentation.mlmodelc"
    std::shared_ptr<const platform::coreml::MLModel> fbankModel;        // "FBank.mlmodelc", on the CPU
    std::shared_ptr<const platform::coreml::MLModel> embeddingModel;    // "Embedding.mlmodelc"
    std::shared_ptr<const platform::coreml::MLModel> pldaRhoModel;      // "PldaRho.mlmodelc"
    std::vector<double> pldaPsi;                                        // from "plda-parameters.json"
    double compilationDuration = 0; // the whole load, downloads and repairs included (seconds)

    // The package's models root.
    static std::filesystem::path defaultModelsDirectory();

    // Two hub loads, the three models with the caller's compute units, then the filter bank on
    // the CPU, then psi (PLDAPsiFile). Throws the hub's download and load errors after its repair
    // policy, OfflineDiarizationError(modelNotLoaded) naming a model the load did not give, the
    // psi file's errors and CancellationError.
    static OfflineDiarizerModels load(const OfflineDiarizerModelsLoadOptions& options = {});
};

} // namespace norvox
