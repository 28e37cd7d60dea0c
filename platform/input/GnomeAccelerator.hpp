#pragma once

#include "platform/input/InputCombination.hpp"

#include <optional>
#include <string>

namespace platform::input {

// A key combination as GNOME's keyboard settings store a shortcut's binding: the modifiers as
// <Control>, <Alt>, <Shift> and <Super> (Command), then the key's XKB symbol name
// ("<Super><Shift>d", "<Alt>space"). None for a mouse button or a key outside the key table.
std::optional<std::string> gnomeAccelerator(const InputCombination& combination);

} // namespace platform::input
