#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace norvox {

// The two loaded models of the CAM++ speaker embedder, the feature front end (CPU only) and the
// embedding network (CPU and GPU), and how to download, find and load them in the "campplus"
// folder of the package's models root. An immutable value; the static members share no state
// and may run on any thread. The folder is read, written and removed through the hub given.
struct CampPlusModels {
    std::shared_ptr<const platform::coreml::MLModel> preprocessor; // "CamPlusPreprocessor"
    std::shared_ptr<const platform::coreml::MLModel> model;        // "CamPlusPlus"

    CampPlusModels(std::shared_ptr<const platform::coreml::MLModel> preprocessor,
                   std::shared_ptr<const platform::coreml::MLModel> model);

    // download(false, ...) then load() of its folder.
    static CampPlusModels downloadAndLoad(const ProgressHandler& progressHandler = {},
                                          const ModelHub& hub = ModelHub::standard());
    // The CAM++ folder, fetched through the hub unless both bundles are there already; `force`
    // deletes the folder first (a failed delete is ignored). Hub errors pass through.
    static std::filesystem::path download(bool force = false, const ProgressHandler& progressHandler = {},
                                          const ModelHub& hub = ModelHub::standard());
    // Each model from "<name>.mlmodelc", or compiled from "<name>.mlpackage" when only that is
    // there; ASRError(processingFailed) "CAM++ model not found: <name>" when neither is, the front
    // end tried first. Compilation and load errors pass through.
    static CampPlusModels load(const std::filesystem::path& folder, const ModelHub& hub = ModelHub::standard());
    // Both compiled bundles exist in the folder.
    static bool modelsExist(const std::filesystem::path& folder, const ModelHub& hub = ModelHub::standard());

private:
    static std::filesystem::path modelsRootDirectory();
    static std::shared_ptr<const platform::coreml::MLModel>
    loadModel(std::string_view name, const std::filesystem::path& folder,
              const platform::coreml::MLModelConfiguration& configuration, platform::files::FileSystem& files);
};

} // namespace norvox
