#pragma once

#include <optional>
#include <string>

namespace parlix {

class Settings;

// The settings one dictation works with, read together so that a recording keeps the choices
// it started recognising with. The defaults here are the only ones: the settings sheets and
// the engines use them too.
struct DictationSettings {
    // The model setting that chooses the Parakeet adapter; every other value is a whisper model.
    static constexpr const char* parakeetModel = "parakeet";
    // The settings while none is stored.
    static constexpr const char* defaultModel = parakeetModel;
    static constexpr const char* defaultRecordMode = "both";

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
