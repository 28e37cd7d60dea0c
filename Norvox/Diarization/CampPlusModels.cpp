/*
 * Finds, fetches and loads the two CAM++ models. A download settles on one folder under the models
 * root and returns it, and load turns such a folder into a pair of ready models, accepting a
 * compiled bundle or a package for each. Existence checks and the forced delete go through the
 * hub's file system, so the same hub should be passed to both steps, as downloadAndLoad does.
 */
#include "Norvox/Diarization/CampPlusModels.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/core/Files.hpp"

namespace norvox {
namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;

namespace {

constexpr const char* campPlusLogCategory = "CampPlusModels";

MLModelConfiguration configurationFor(MLComputeUnits units) {
    MLModelConfiguration configuration;
    configuration.setComputeUnits(units);
    return configuration;
}

} // namespace

// Inside the initialisers the names in parentheses mean the parameters, not the members they hide.
CampPlusModels::CampPlusModels(std::shared_ptr<const MLModel> preprocessor, std::shared_ptr<const MLModel> model)
    : preprocessor(std::move(preprocessor)), model(std::move(model)) {}

CampPlusModels CampPlusModels::downloadAndLoad(const ProgressHandler& progressHandler, const ModelHub& hub) {
    return load(download(false, progressHandler, hub), hub);
}

fs::path CampPlusModels::download(bool force, const ProgressHandler& progressHandler, const ModelHub& hub) {
    const AppLogger logger(campPlusLogCategory);
    auto& files = hub.fileSystem();
    const auto root = modelsRootDirectory();
    auto folder = root / folderName(Repo::campPlus);
    // A forced download skips the presence check, so it reaches the hub even when the delete
    // failed and the old bundles are still there.
    if (force) {
        try {
            platform::files::removeAll(files, folder);
        } catch (const std::exception&) {
            // A folder that cannot be deleted is downloaded over.
        }
    } else if (modelsExist(folder, hub)) {
        logger.info("CAM++ models already present at: " + folder.string());
        return folder;
    }
    logger.info("Downloading CAM++ models from HuggingFace...");
    ModelDownloadOptions options;
    options.progressHandler = progressHandler;
    // Only the hub's address is stored; the caller's reference keeps it valid during the call.
    options.hub = &hub;
    // The hub is given the root, not the folder, so the returned path relies on the hub placing
    // the repo under the same folderName.
    ModelHub::download(Repo::campPlus, root, options);
    return folder;
}

// Both models must load for a value to be returned; if the second one throws, the first is
// released with it.
CampPlusModels CampPlusModels::load(const fs::path& folder, const ModelHub& hub) {
    auto& files = hub.fileSystem();
    auto preprocessor =
        loadModel(ModelNames::CampPlus::preprocessor, folder, configurationFor(MLComputeUnits::cpuOnly), files);
    auto model = loadModel(ModelNames::CampPlus::model, folder, configurationFor(MLComputeUnits::cpuAndGPU), files);
    AppLogger(campPlusLogCategory).info("Loaded CAM++ speaker-embedding models");
    return {std::move(preprocessor), std::move(model)};
}

// Looks only at presence, not at content. One missing bundle is enough for download to ask the hub
// for the repo again.
bool CampPlusModels::modelsExist(const fs::path& folder, const ModelHub& hub) {
    auto& files = hub.fileSystem();
    return platform::files::exists(files, folder / ModelNames::CampPlus::preprocessorFile) &&
           platform::files::exists(files, folder / ModelNames::CampPlus::modelFile);
}

fs::path CampPlusModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

std::shared_ptr<const MLModel> CampPlusModels::loadModel(std::string_view name, const fs::path& folder,
                                                         const MLModelConfiguration& configuration,
                                                         platform::files::FileSystem& files) {
    auto bundle = folder / (std::string(name) + ".mlmodelc");
    // The compiled bundle wins when both forms exist, which saves a compilation. Otherwise the
    // package is compiled and `bundle` is pointed at the result, so both routes end in the same
    // load call.
    if (!platform::files::exists(files, bundle)) {
        const auto package = folder / (std::string(name) + ".mlpackage");
        if (!platform::files::exists(files, package)) {
            throw ASRError::processingFailed("CAM++ model not found: " + std::string(name));
        }
        bundle = compileModelPackage(package);
    }
    return loadModelBundle(bundle, configuration);
}

} // namespace norvox
