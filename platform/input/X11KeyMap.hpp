#pragma once

#include "platform/input/InputEvent.hpp"

#include <cstdint>
#include <optional>

namespace platform::input::x11 {

// X keysyms are plain numbers; this keeps X headers out of the includers.
using KeySym = unsigned long;

// Key codes given for keys the table does not know; they match no stored choice.
inline constexpr std::int64_t unknownKeyCode = -1;

// The virtual key code of a key, found by its unshifted X symbol (so Shift+D still reads as
// D) in a fixed table; unknownKeyCode for keys outside it.
std::int64_t keyCodeForKeySym(KeySym keySym);

// The modifier flag a modifier key's symbol stands for (Super counts as Command); 0 for any
// other key.
std::uint64_t modifierFlagForKeySym(KeySym keySym);

// The unshifted X symbol of a virtual key code, the table read backwards; absent for codes
// outside it.
std::optional<KeySym> keySymForKeyCode(std::int64_t keyCode);

// Mouse buttons: X numbers 1 left, 2 middle, 3 right, 4-7 the wheel, 8 and 9 the side
// buttons. Absent for the wheel, which is not a button press.
std::optional<std::int64_t> buttonNumberForXButton(unsigned xButton);
// The X button of a mouse button number; absent for numbers X has no button for.
std::optional<unsigned> xButtonForButtonNumber(std::int64_t buttonNumber);

} // namespace platform::input::x11
