#include "platform/input/GnomeAccelerator.hpp"

#include "platform/input/InputEvent.hpp"
#include "platform/input/PortalTriggerDescription.hpp"

#include <utility>

namespace platform::input {

std::optional<std::string> gnomeAccelerator(const InputCombination& combination) {
    // The portal's form ends in the key's XKB symbol name after its modifiers ("CTRL+SHIFT+d");
    // a symbol name never holds a "+".
    auto portal = portalTriggerDescription(combination);
    if (!portal) return std::nullopt;
    std::string accelerator;
    for (auto [flag, word] : {std::pair{EventFlags::control, "<Control>"}, std::pair{EventFlags::alternate, "<Alt>"},
                              std::pair{EventFlags::shift, "<Shift>"}, std::pair{EventFlags::command, "<Super>"}})
        if (combination.flags & flag) accelerator += word;
    return accelerator + portal->substr(portal->rfind('+') + 1);
}

} // namespace platform::input
