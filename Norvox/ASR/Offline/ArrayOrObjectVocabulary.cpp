/*
 * Loads a model folder's vocabulary file and maps both broken JSON and an unexpected shape to one
 * error.
 */
#include "Norvox/ASR/Offline/ArrayOrObjectVocabulary.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/Common/VocabularyJson.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

namespace norvox {

TokenVocabulary loadArrayOrObjectVocabulary(const std::filesystem::path& folder, platform::files::FileSystem& files) {
    // The false argument turns off parse exceptions, so a syntax error yields a discarded value
    // that the next line handles; read errors still propagate.
    const auto json = platform::Json::parse(platform::files::readText(files, folder / "vocab.json"), nullptr, false);
    auto vocabulary = json.is_discarded() ? std::nullopt : vocabularyFromJson(json);
    if (!vocabulary) throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
    return std::move(*vocabulary);
}

} // namespace norvox
