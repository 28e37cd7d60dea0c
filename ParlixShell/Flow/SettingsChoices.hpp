#pragma once

#include "ParlixShell/Flow/SettingsChoice.hpp"
#include "ParlixShell/Flow/TranslateTarget.hpp"
#include "platform/core/JsonFwd.hpp"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// The closed choices of the settings sheets: recognition languages, translation targets,
// recognition models and recording modes, with their labels and the readiness of each target;
// the two helpers that turn a list into sheet options and pick a stored value's label; and the
// island's short language badge. Everything is computed afresh from the settings and the
// interface strings on each call.
//
// What the engines know (the Parakeet models' state, which whisper model files exist, whether
// the translation kit is installed) comes from process-wide sources set once at start-up.
// Thread safety: every operation may be called from any thread; the sources are guarded by a
// lock held only while they are copied.
class SettingsChoices {
public:
    SettingsChoices() = delete;

    struct Sources {
        std::function<std::string()> parakeetLabel = {}; // the Parakeet entry's label; default "Parakeet"
        std::function<bool(const std::string& fileName)> hasModel = {}; // a whisper model file is found; default none
        std::function<bool()> kitPresent = {};                          // default: the shared translator's kit
    };
    // Replaces the sources; empty members take their defaults.
    static void configure(Sources sources);

    // The whisper model files the settings may offer, in their order, with their label keys.
    static const std::vector<SettingsChoice>& whisperModelFiles();

    static const std::array<std::string_view, 3>& recordModes();
    static std::vector<SettingsChoice> languages();
    static std::vector<TranslateTarget> translateTargets();
    static std::vector<SettingsChoice> models();

    // One {"value", "label"} object per choice, in order.
    static platform::Json options(const std::vector<SettingsChoice>& choices);
    // The label of the first choice with this value; the first label when none has it; empty
    // for an empty list.
    static std::string pick(const std::vector<SettingsChoice>& choices, std::string_view value);
    static bool contains(const std::vector<SettingsChoice>& choices, std::string_view value);
    // The target's own name; "English" for any code that is no target.
    static std::string targetName(std::string_view code);
    // One option per target: its name when ready, else the download offer with the name.
    static platform::Json targetOptions();
    // The recognition language (upper case, or the automatic badge) and "→" with the
    // translation target in upper case when one is set.
    static std::string badge();

    // The model setting while none is stored.
    static constexpr const char* defaultModel = "parakeet";
};

} // namespace parlix
