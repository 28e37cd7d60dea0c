/*
 * Builds the portal's trigger text by mapping the key code to an X key symbol, asking xkbcommon
 * for its name and putting the modifier words in front. A step that finds nothing gives no text,
 * which the portal tap treats as nothing to bind.
 */
#include "platform/input/PortalTriggerDescription.hpp"

#include "platform/input/X11KeyMap.hpp"

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <utility>

namespace platform::input {

std::optional<std::string> portalTriggerDescription(const InputCombination& combination) {
    if (combination.isMouse || combination.keyCode == x11::unknownKeyCode) return std::nullopt;
    auto symbol = x11::keySymForKeyCode(combination.keyCode);
    if (!symbol) return std::nullopt;
    std::array<char, 64> name{};
    // The result is the name's length, or negative for an invalid symbol.
    if (xkb_keysym_get_name(static_cast<xkb_keysym_t>(*symbol), name.data(), name.size()) <= 0) return std::nullopt;

    std::string description;
    // The order is fixed here, whatever the flags' bit values: Command with Alt gives "ALT+LOGO+".
    for (auto [flag, word] : {std::pair{EventFlags::control, "CTRL"}, std::pair{EventFlags::alternate, "ALT"},
                              std::pair{EventFlags::shift, "SHIFT"}, std::pair{EventFlags::command, "LOGO"}})
        if (combination.flags & flag) description += std::string(word) + "+";
    return description + name.data();
}

} // namespace platform::input
