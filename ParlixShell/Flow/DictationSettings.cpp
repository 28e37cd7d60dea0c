/*
 * Reads the dictation choices out of the settings in one go and answers questions about them.
 */
#include "ParlixShell/Flow/DictationSettings.hpp"

#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Services/Settings.hpp"

namespace parlix {

DictationSettings DictationSettings::read(const Settings& settings) {
    return {
        .recordMode = settings.string("record_mode", SettingsChoices::defaultRecordMode),
        .language = settings.string("language", ""),
        .translateTo = settings.string("translate_to", ""),
        .model = settings.string("model", SettingsChoices::defaultModel),
    };
}

// Turns the stored empty text into nullopt, so "automatic" is never passed on as a language code.
std::optional<std::string> DictationSettings::recognitionLanguage() const {
    if (language.empty()) return std::nullopt;
    return language;
}

// The match is exact; any other name counts as not Parakeet.
bool DictationSettings::usesParakeet() const { return model == SettingsChoices::parakeetModel; }

} // namespace parlix
