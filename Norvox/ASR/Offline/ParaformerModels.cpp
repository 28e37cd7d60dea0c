/*
 * Finds, downloads and loads the Paraformer model set for a chosen precision. One list of required
 * names drives both the completeness check and the repairing download, so the two agree on what a
 * full folder is. `load` reads a folder that is already there, `download` fetches without loading,
 * and `downloadAndLoad` puts the hub's recovery around `load`.
 */
#include "Norvox/ASR/Offline/ParaformerModels.hpp"

#include "Norvox/ASR/Offline/ArrayOrObjectVocabulary.hpp"
#include "Norvox/ASR/Offline/ModelBundleLoading.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelCache.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Hub/ModelSetDownload.hpp"

namespace norvox {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;

namespace {

const AppLogger& paraformerModelsLogger() {
    static const AppLogger value("ParaformerModels");
    return value;
}

constexpr const char* paraformerNotFound = "Paraformer model not found: ";

} // namespace

// Precision changes the encoder and decoder names alone. Those come as base names, which `load`
// uses as they are, so the bundle extension is added here; a name changed in one place must still
// match the other.
std::set<std::string> ParaformerModels::requiredFiles(ParaformerPrecision precision) {
    return {
        std::string(ModelNames::ParaformerZh::preprocessorFile), std::string(encoderModelName(precision)) + ".mlmodelc",
        std::string(ModelNames::ParaformerZh::cifAlphasFile), std::string(decoderModelName(precision)) + ".mlmodelc",
        std::string(ModelNames::ParaformerZh::vocabularyFile)};
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision, const ModelSetLoadOptions& options) {
    const auto root = MLModelConfigurationUtils::defaultModelsDirectory();
    // Must be the folder the hub fills for this repository under `root`, or the loader would look
    // in the wrong place.
    const auto folder = root / folderName(Repo::paraformerLargeZh);
    // Loading is passed as a callable so that the hub can run it again after a repair.
    return ModelHub::loadWithRecovery(Repo::paraformerLargeZh, root, requiredFiles(precision), options.hubOptions(),
                                      [&] { return load(folder, precision, options.fileSystem()); });
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force, const ModelSetLoadOptions& options) {
    return downloadModelSet(
        {Repo::paraformerLargeZh, "Paraformer", std::nullopt,
         [&](const fs::path& folder) { return modelsExist(folder, precision, options.fileSystem()); },
         "Downloading Paraformer models from HuggingFace..."},
        force, options, paraformerModelsLogger());
}

bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision,
                                   platform::files::FileSystem& files) {
    return ModelCache(files).incompleteFiles(folder, requiredFiles(precision)).empty();
}

ParaformerModels ParaformerModels::load(const fs::path& folder, ParaformerPrecision precision,
                                        platform::files::FileSystem& files) {
    const auto cpuOnly = configurationWithUnits(MLComputeUnits::cpuOnly);
    const auto neural = configurationWithUnits(MLComputeUnits::cpuAndNeuralEngine);
    ParaformerModels models;
    models.preprocessor = loadModelByBaseName(folder, std::string(ModelNames::ParaformerZh::preprocessor), cpuOnly,
                                              paraformerNotFound, files);
    models.encoder =
        loadModelByBaseName(folder, std::string(encoderModelName(precision)), neural, paraformerNotFound, files);
    models.cifAlphas = loadModelByBaseName(folder, std::string(ModelNames::ParaformerZh::cifAlphas), neural,
                                           paraformerNotFound, files);
    models.decoder =
        loadModelByBaseName(folder, std::string(decoderModelName(precision)), neural, paraformerNotFound, files);
    models.vocabulary = loadArrayOrObjectVocabulary(folder, files);
    paraformerModelsLogger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

} // namespace norvox
