/*
 * Holds the two steps of model set loading that do not depend on the Config template parameter:
 * reading the vocabulary and checking the folder's name. Both report failure by throwing
 * AsrModelsError.
 */
#include "Norvox/ASR/Offline/ParakeetLanguageModels.hpp"

#include "Norvox/ASR/Common/VocabularyJson.hpp"
#include "Norvox/Hub/ModelFolder.hpp"
#include "platform/core/Json.hpp"

namespace norvox::parakeetlanguage {

TokenVocabulary loadVocabulary(const std::filesystem::path& file, const std::string& displayName,
                               const AppLogger& logger, platform::files::FileSystem& files) {
    if (!platform::files::exists(files, file)) throw AsrModelsError::modelNotFound("vocab.json", file);
    // With exceptions turned off, malformed text gives a discarded value, so bad syntax and a
    // wrong shape end in the same loadingFailed below.
    const auto json = platform::Json::parse(platform::files::readText(files, file), nullptr, false);
    auto vocabulary = json.is_discarded() ? std::nullopt : vocabularyFromJson(json);
    if (!vocabulary) {
        throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    }
    logger.info("Loaded " + displayName + " vocabulary with " + std::to_string(vocabulary->size()) + " tokens from " +
                file.string());
    return std::move(*vocabulary);
}

void requireFolderName(const std::filesystem::path& folder, const std::string& expected) {
    // Normalizing first drops a trailing separator, after which filename() would be empty and a
    // correctly named folder refused.
    if (modelfolder::normalized(folder).filename() != expected) {
        throw AsrModelsError::loadingFailed("The model folder " + folder.string() + " must be named " + expected +
                                            ": the hub fetches and loads the models only there");
    }
}

} // namespace norvox::parakeetlanguage
