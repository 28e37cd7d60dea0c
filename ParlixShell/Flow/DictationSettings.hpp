#pragma once

#include <optional>
#include <string>

namespace parlix {

class Settings;

// The settings one dictation works with, read together so that a recording keeps the choices
// it started recognising with, with every default taken from SettingsChoices.
struct DictationSettings {
    std::string recordMode;  // "both", "hold" or "toggle"; anything else acts as "both"
    std::string language;    // the recognition language; empty: automatic
    std::string translateTo; // the translation target; empty: as spoken
    std::string model;       // "parakeet" or a whisper model file name

    static DictationSettings read(const Settings& settings);

    // The recognition language, none when automatic.
    std::optional<std::string> recognitionLanguage() const;
    bool translating() const { return !translateTo.empty(); }
    bool usesParakeet() const;
};

} // namespace parlix
