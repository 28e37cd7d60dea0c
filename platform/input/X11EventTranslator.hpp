#pragma once

#include "platform/input/InputEvent.hpp"
#include "platform/input/X11KeyMap.hpp"

#include <functional>
#include <optional>
#include <set>

namespace platform::input::x11 {

// Turns the raw key and button events of the X server into input events. Raw events carry no
// modifier state and no repeat marker on every server, so the translator keeps its own record
// of the keys held down: a press of a key already held is a repeat, and the modifier flags are
// those of the modifier keys held. Modifier keys themselves produce no event. Not
// thread-safe: one translator per event stream.
class X11EventTranslator {
public:
    // The unshifted symbol of an X key code in the current keymap.
    using KeySymLookup = std::function<KeySym(unsigned keyCode)>;

    explicit X11EventTranslator(KeySymLookup lookup) : lookup_(std::move(lookup)) {}

    // `repeatFlag`: the server marked the press as a repeat.
    std::optional<InputEvent> keyPress(unsigned keyCode, bool repeatFlag);
    void keyRelease(unsigned keyCode);
    std::optional<InputEvent> buttonPress(unsigned xButton) const;
    std::optional<InputEvent> buttonRelease(unsigned xButton) const;

    // Modifier keys already held when the stream starts.
    void noteHeld(unsigned keyCode) { held_.insert(keyCode); }
    std::uint64_t flags() const;

private:
    KeySymLookup lookup_;
    std::set<unsigned> held_;
};

} // namespace platform::input::x11
