#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace parlix {

// One choice of what starts a dictation: a mouse button, or a key with modifiers. Plain value.
struct TriggerOption {
    std::string label;             // shown in the sheet and logs; the sheet selects by it
    bool isMouse = false;          // true: a mouse button; false: a key with modifiers
    std::int64_t button = 0;       // mouse button number (3 is the fourth button), when isMouse
    std::int64_t keyCode = 0;      // virtual key code (49 the space bar), when not isMouse
    std::vector<std::string> mods; // modifier words "alt", "cmd", "shift"; empty for mouse choices

    // The label as this desktop names the keys: "Super+Shift+D" for "⌘ ⇧ D". Mouse labels and
    // the stored choice are unchanged.
    std::string shownLabel() const;

    bool operator==(const TriggerOption&) const = default;
};

} // namespace parlix
