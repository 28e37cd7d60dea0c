#pragma once

#include "platform/input/InputCombination.hpp"

#include <cstdint>
#include <map>
#include <vector>

// Xlib's Display under its own name; kept out of the includers.
struct _XDisplay; // NOLINT(bugprone-reserved-identifier)

namespace platform::input::x11 {

// Passive grabs on the root window, one combination per owner: the server then hands the
// combination's presses to this connection instead of the focused window, while the raw events
// the taps read still arrive. A key is taken with its exact modifiers under every state of Caps
// Lock and Num Lock; a mouse button under any modifiers. Grabs end with the connection. Use
// from the one thread that uses the display.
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

private:
    struct Grab {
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
    bool grab(const Grab& grab);
    void ungrab(const Grab& grab);

    _XDisplay* display_;
    ModifierMasks masks_;
    std::map<std::uint64_t, Grab> held_;
};

} // namespace platform::input::x11
