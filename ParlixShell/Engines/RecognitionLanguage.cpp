#include "ParlixShell/Engines/RecognitionLanguage.hpp"

#include "ParlixShell/Flow/SettingsChoices.hpp"

namespace parlix {

std::optional<std::string> acceptedRecognitionLanguage(const std::optional<std::string>& code) {
    if (!code || code->empty()) return std::nullopt;
    if (!SettingsChoices::contains(SettingsChoices::languages(), *code)) return std::nullopt;
    return code;
}

} // namespace parlix
