/*
 * Gets the two detector models from disk or the hub and loads them. downloadAndLoad chains the
 * steps: download returns the local folder, fetching the repository only when modelsExist finds a
 * file missing or the caller forces it, and load then opens both models from that folder. Paths
 * and checks go through the file system given in the options.
 */
#include "Norvox/VAD/FsmnVadModels.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelBundleLoading.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "platform/core/Files.hpp"

namespace norvox {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;

namespace {

const AppLogger& fsmnVadLogger() {
    static const AppLogger value("FsmnVadModels");
    return value;
}

} // namespace

fs::path FsmnVadModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

FsmnVadModels FsmnVadModels::downloadAndLoad(const VadLoadOptions& options) {
    return load(download(false, options), options.fileSystem());
}

fs::path FsmnVadModels::download(bool force, const VadLoadOptions& options) {
    auto& files = options.fileSystem();
    const auto root = modelsRootDirectory();
    auto folder = root / folderName(Repo::fsmnVad);
    // Forcing skips the presence check altogether, so the hub is asked even when deletion failed
    // and both models are still there.
    if (force) {
        try {
            platform::files::removeAll(files, folder);
        } catch (const std::exception& error) {
            // What could not be deleted is fetched again over.
            fsmnVadLogger().warning("Could not delete " + folder.string() + ": " + platform::describe(error));
        }
    } else if (modelsExist(folder, files)) {
        fsmnVadLogger().info("FSMN-VAD models already present at: " + folder.string());
        return folder;
    }
    fsmnVadLogger().info("Downloading FSMN-VAD models from HuggingFace...");
    // The hub receives the parent directory, while the path returned is the repository's own
    // folder inside it.
    ModelHub::download(Repo::fsmnVad, root, options.downloadOptions());
    return folder;
}

// One missing file makes the whole folder count as absent. Only presence is tested, so a damaged
// model shows up later, in load.
bool FsmnVadModels::modelsExist(const fs::path& folder, platform::files::FileSystem& files) {
    return platform::files::exists(files, folder / ModelNames::FsmnVad::preprocessorFile) &&
           platform::files::exists(files, folder / ModelNames::FsmnVad::scorerFile);
}

// Either both models are set or an exception leaves, so callers of load never see a half-filled
// value.
FsmnVadModels FsmnVadModels::load(const fs::path& folder, platform::files::FileSystem& files) {
    FsmnVadModels models;
    models.preprocessor = loadModel(std::string(ModelNames::FsmnVad::preprocessor), folder,
                                    configurationWithUnits(MLComputeUnits::cpuOnly), files);
    models.scorer = loadModel(std::string(ModelNames::FsmnVad::scorer), folder,
                              configurationWithUnits(MLComputeUnits::cpuAndNeuralEngine), files);
    fsmnVadLogger().info("Loaded FSMN-VAD models");
    return models;
}

std::shared_ptr<const MLModel> FsmnVadModels::loadModel(const std::string& name, const fs::path& folder,
                                                        const MLModelConfiguration& configuration,
                                                        platform::files::FileSystem& files) {
    auto model = loadCompiledOrPackage(folder, name, configuration, files);
    // Turns a null model into an error here, before anything can call prediction on it.
    if (!model) throw ASRError::processingFailed("FSMN-VAD model not found: " + name);
    return model;
}

} // namespace norvox
