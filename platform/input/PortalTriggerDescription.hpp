#pragma once

#include "platform/input/InputCombination.hpp"

#include <optional>
#include <string>

namespace platform::input {

// A key combination in the form the desktop's shortcuts portal takes as a preferred trigger:
// the modifiers CTRL, ALT, SHIFT and LOGO (Command and Super), then the key's XKB symbol
// name as a US layout has it, joined by "+" ("CTRL+SHIFT+d", "LOGO+space", "F5"). None for a
// mouse button or a key code outside the key table.
std::optional<std::string> portalTriggerDescription(const InputCombination& combination);

} // namespace platform::input
