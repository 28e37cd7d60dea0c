#pragma once

#include "platform/input/EvdevKeymap.hpp"
#include "platform/input/EvdevRecord.hpp"
#include "platform/input/InputEvent.hpp"
#include "platform/input/X11EventTranslator.hpp"

#include <optional>

namespace platform::input {

// Turns the records of all the session's input devices into input events, as the X11 path
// does: keys by their unshifted symbol in the layout, the modifier flags of the modifier keys
// held on any device, a press of a held key (or the kernel's repeat) as a repeat; mouse buttons
// numbered as on X11 (the side buttons are 3 and 4), the extra buttons' releases reported.
// Unlike X11 it reports key releases too (keyUp, with the modifiers then held), for an owner
// that watches them.
// After the kernel drops records (its buffer overran), everything up to the next report is
// skipped and the keys held are forgotten, since some releases were lost. Not thread-safe.
class EvdevEventTranslator {
public:
    // `keymap` must outlive the translator.
    explicit EvdevEventTranslator(const EvdevKeymap& keymap);

    std::optional<InputEvent> translate(const EvdevRecord& record);

private:
    x11::X11EventTranslator fresh() const;
    std::optional<InputEvent> release(unsigned key);

    const EvdevKeymap& keymap_;
    x11::X11EventTranslator keys_;
    bool dropping_ = false;
};

} // namespace platform::input
