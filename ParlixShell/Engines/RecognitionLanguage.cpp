/*
 * Lets a language code through only when it exactly equals an entry of the settings' list; the
 * comparison is case-sensitive.
 */
#include "ParlixShell/Engines/RecognitionLanguage.hpp"

#include "ParlixShell/Flow/SettingsChoices.hpp"

#include <algorithm>

namespace parlix {

std::optional<std::string> acceptedRecognitionLanguage(const std::optional<std::string>& code) {
    if (!code || code->empty()) return std::nullopt;
    const auto& codes = SettingsChoices::languageCodes();
    if (std::find(codes.begin(), codes.end(), *code) == codes.end()) return std::nullopt;
    return code;
}

} // namespace parlix
