/*
 * Names, fetches, checks and loads the files of one SenseVoice encoder precision. The list from
 * requiredFiles drives both the completeness check and the hub's recovery, so the two agree on
 * what a full folder is. downloadAndLoad hands load to the hub as a callback, download fetches
 * without loading, and load reads a given folder without touching the hub.
 */
#include "Norvox/ASR/Offline/SenseVoiceModels.hpp"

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

const AppLogger& senseVoiceModelsLogger() {
    static const AppLogger value("SenseVoiceModels");
    return value;
}

constexpr const char* senseVoiceNotFound = "SenseVoice model not found: ";

} // namespace

// The encoder is the one entry that changes with the precision. The table holds base names, so the
// bundle's extension is added here: fp16 gives "SenseVoiceSmall.mlmodelc".
std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
    return {std::string(ModelNames::SenseVoice::preprocessorFile),
            std::string(encoderModelName(precision)) + ".mlmodelc",
            std::string(ModelNames::SenseVoice::vocabularyFile)};
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const ModelSetLoadOptions& options) {
    const auto root = MLModelConfigurationUtils::defaultModelsDirectory();
    // The hub is given the root, while the callback reads the repository's folder below it. Both
    // must come from the same root, or load would look where nothing was fetched.
    const auto folder = root / folderName(Repo::senseVoiceSmall);
    // The callback may run again after a repair, so load has to be repeatable: it builds a new set
    // on each call and keeps nothing from a failed one.
    return ModelHub::loadWithRecovery(Repo::senseVoiceSmall, root, requiredFiles(precision),
                                      options.hubOptions(std::string(rawValue(precision))),
                                      [&] { return load(folder, precision, options.fileSystem()); });
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const ModelSetLoadOptions& options) {
    return downloadModelSet(
        {Repo::senseVoiceSmall, "SenseVoice", std::string(rawValue(precision)),
         [&](const fs::path& folder) { return modelsExist(folder, precision, options.fileSystem()); },
         "Downloading SenseVoice models from HuggingFace..."},
        force, options, senseVoiceModelsLogger());
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, SenseVoiceEncoderPrecision precision,
                                   platform::files::FileSystem& files) {
    return ModelCache(files).incompleteFiles(folder, requiredFiles(precision)).empty();
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, SenseVoiceEncoderPrecision precision,
                                        platform::files::FileSystem& files) {
    SenseVoiceModels models;
    models.preprocessor =
        loadModelByBaseName(folder, std::string(ModelNames::SenseVoice::preprocessor),
                            configurationWithUnits(MLComputeUnits::cpuOnly), senseVoiceNotFound, files);
    models.encoder = loadModelByBaseName(folder, std::string(encoderModelName(precision)),
                                         configurationWithUnits(computeUnits(precision)), senseVoiceNotFound, files);
    // The pieces are moved out of the loader's temporary result, which lives until the loop ends.
    // emplace leaves an id that is already present unchanged.
    for (auto& [id, piece] : loadArrayOrObjectVocabulary(folder, files))
        models.vocabulary.emplace(id, std::move(piece));
    senseVoiceModelsLogger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

} // namespace norvox
