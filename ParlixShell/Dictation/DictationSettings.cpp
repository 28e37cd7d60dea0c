#include "ParlixShell/Dictation/DictationSettings.hpp"

#include "ParlixShell/Services/Settings.hpp"

namespace parlix {

DictationSettings DictationSettings::read(const Settings& settings) {
    return {
        .recordMode = settings.string("record_mode", defaultRecordMode),
        .language = settings.string("language", ""),
        .translateTo = settings.string("translate_to", ""),
        .model = settings.string("model", defaultModel),
    };
}

std::optional<std::string> DictationSettings::recognitionLanguage() const {
    if (language.empty()) return std::nullopt;
    return language;
}

bool DictationSettings::usesParakeet() const { return model == parakeetModel; }

} // namespace parlix
