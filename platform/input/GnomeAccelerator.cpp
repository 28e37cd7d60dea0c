#include "platform/input/GnomeAccelerator.hpp"

#include "platform/input/PortalTriggerDescription.hpp"

#include <string_view>

namespace platform::input {

std::optional<std::string> gnomeAccelerator(const InputCombination& combination) {
    // The portal's form has the same parts: modifiers, then the symbol, joined by "+".
    auto portal = portalTriggerDescription(combination);
    if (!portal) return std::nullopt;
    std::string accelerator;
    std::string_view rest = *portal;
    for (auto plus = rest.find('+'); plus != std::string_view::npos && plus + 1 < rest.size(); plus = rest.find('+')) {
        auto modifier = rest.substr(0, plus);
        if (modifier == "CTRL")
            accelerator += "<Control>";
        else if (modifier == "ALT")
            accelerator += "<Alt>";
        else if (modifier == "SHIFT")
            accelerator += "<Shift>";
        else if (modifier == "LOGO")
            accelerator += "<Super>";
        rest.remove_prefix(plus + 1);
    }
    return accelerator + std::string(rest);
}

} // namespace platform::input
