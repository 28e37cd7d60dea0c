#pragma once

#include "ParlixShell/Flow/SettingsChoice.hpp"
#include "ParlixShell/Flow/TranslateTarget.hpp"
#include "platform/core/JsonFwd.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

class I18n;
class Settings;

// The closed choices of the settings sheets: recognition languages, translation targets,
// recognition models and recording modes, with their labels and the readiness of each target;
// the two helpers that turn a list into sheet options and pick a stored value's label; and the
// island's short language badge. Everything is computed afresh from the settings, the
// interface strings and the engines' sources on each call.
//
// Thread safety: every operation may be called from any thread, as far as the sources allow
// (the application's read thread-safe engine state).
class SettingsChoices {
public:
    struct Dependencies {
        const Settings& settings;
        const I18n& i18n;
        std::function<bool()> kitPresent = {};           // the translation kit is installed; default: it is not
        std::function<std::string()> parakeetLabel = {}; // the Parakeet entry's label; default "Parakeet"
        std::function<bool(const std::string& fileName)> hasModel = {}; // a whisper model file is found; default none
        // Why Parakeet's load failed, while it waits for the user's retry; default: it never does.
        std::function<std::optional<std::string>()> parakeetFailure = {};
    };

    explicit SettingsChoices(Dependencies dependencies) : deps_(std::move(dependencies)) {}

    // The whisper model files the settings may offer, in their order, with their label keys.
    static const std::vector<SettingsChoice>& whisperModelFiles();
    // The values of languages(): "" (automatic) and the language codes, in order.
    static const std::vector<std::string>& languageCodes();

    static const std::array<std::string_view, 3>& recordModes();
    std::vector<SettingsChoice> languages() const;
    std::vector<TranslateTarget> translateTargets() const;
    std::vector<SettingsChoice> models() const;
    // The whisper model file dictation needs now (the one the setting "model" names, else the
    // fallback whisper model) when it is not found; none when it is, or nothing can tell.
    std::optional<std::string> missingWhisperModel() const;
    // Why the chosen Parakeet model failed to load, while it waits for a retry; none otherwise.
    std::optional<std::string> parakeetFailure() const;

    // One {"value", "label"} object per choice, in order.
    static platform::Json options(const std::vector<SettingsChoice>& choices);
    // The label of the first choice with this value; the first label when none has it; empty
    // for an empty list.
    static std::string pick(const std::vector<SettingsChoice>& choices, std::string_view value);
    static bool contains(const std::vector<SettingsChoice>& choices, std::string_view value);
    // The target's own name; "English" for any code that is no target.
    static std::string targetName(std::string_view code);
    // One option per target: its name when ready, else the download offer with the name.
    platform::Json targetOptions() const;
    // The recognition language (upper case, or the automatic badge) and "→" with the
    // translation target in upper case when one is set.
    std::string badge() const;

    // The whisper model the application falls back to while Parakeet is not ready.
    static constexpr const char* fallbackWhisperModel = "ggml-small-q5_1.bin";

private:
    Dependencies deps_;
};

} // namespace parlix
