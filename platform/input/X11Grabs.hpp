#pragma once

#include "platform/input/InputCombination.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

// Xlib's Display under its own name; kept out of the includers.
struct _XDisplay; // NOLINT(bugprone-reserved-identifier)

namespace platform::input::x11 {

// Passive grabs on the root window, one combination per owner: the server then hands the
// combination's presses to this connection instead of the focused window. While a grab is
// active the raw events the taps read come through the grab (the release that ends it among
// them), each once. A key is taken with its exact modifiers under every state of Caps
// Lock and Num Lock; a mouse button under any modifiers. A key is grabbed by the key code the
// keyboard mapping gives it, so when the mapping changes (another layout, remapped keys) the
// owner calls retakeKeys() to follow it. Grabs end with the connection. Use from the one thread
// that uses the display.
class X11Grabs {
public:
    explicit X11Grabs(_XDisplay* display);
    X11Grabs(const X11Grabs&) = delete;
    X11Grabs& operator=(const X11Grabs&) = delete;

    // Gives up what `owner` held and takes `combination` for it; false when the server refused
    // it (another client holds it) or it names no key or button of this keyboard, and then the
    // owner holds nothing.
    bool take(std::uint64_t owner, const InputCombination& combination);
    void release(std::uint64_t owner);
    // Takes every held key whose key code or modifiers the keyboard mapping now gives
    // differently (the caller has refreshed Xlib's copy of it) again there, its old grab given
    // up; gives the owners that hold nothing any more (the key is gone from the keyboard, or
    // another client holds it at its new place). Unmoved keys and mouse buttons stay as they are.
    std::vector<std::uint64_t> retakeKeys();

private:
    struct Grab {
        InputCombination combination;
        bool isButton = false;
        int detail = 0;                  // X key code or X button
        std::vector<unsigned> modifiers; // one per lock state
    };
    struct ModifierMasks {
        unsigned alt = 0;
        unsigned super = 0;
        unsigned numLock = 0;
    };

    static ModifierMasks readModifierMasks(_XDisplay* display);
    // What grabbing `combination` takes under the current mapping; none when it names no key or
    // button of this keyboard.
    std::optional<Grab> resolve(const InputCombination& combination) const;
    bool grab(const Grab& grab);
    void ungrab(const Grab& grab);

    _XDisplay* display_;
    ModifierMasks masks_;
    std::map<std::uint64_t, Grab> held_;
};

} // namespace platform::input::x11
