#include "platform/input/PortalTriggerDescription.hpp"

#include "platform/input/X11KeyMap.hpp"

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <utility>

namespace platform::input {
namespace {

// The key table's symbols all lie in these two blocks (Latin-1 keys; function and keypad
// keys), so the first symbol there with the key code is its unshifted US symbol.
constexpr std::array symbolBlocks{std::pair<x11::KeySym, x11::KeySym>{0x20, 0xff}, std::pair<x11::KeySym, x11::KeySym>{0xff00, 0xffff}};

std::optional<x11::KeySym> keySymOf(std::int64_t keyCode) {
    for (auto [first, last] : symbolBlocks)
        for (auto symbol = first; symbol <= last; ++symbol)
            if (x11::keyCodeForKeySym(symbol) == keyCode)
                return static_cast<x11::KeySym>(xkb_keysym_to_lower(static_cast<xkb_keysym_t>(symbol)));
    return std::nullopt;
}

} // namespace

std::optional<std::string> portalTriggerDescription(const InputCombination& combination) {
    if (combination.isMouse || combination.keyCode == x11::unknownKeyCode) return std::nullopt;
    auto symbol = keySymOf(combination.keyCode);
    if (!symbol) return std::nullopt;
    std::array<char, 64> name{};
    if (xkb_keysym_get_name(static_cast<xkb_keysym_t>(*symbol), name.data(), name.size()) <= 0) return std::nullopt;

    std::string description;
    for (auto [flag, word] : {std::pair{EventFlags::control, "CTRL"}, std::pair{EventFlags::alternate, "ALT"},
                              std::pair{EventFlags::shift, "SHIFT"}, std::pair{EventFlags::command, "LOGO"}})
        if (combination.flags & flag) description += std::string(word) + "+";
    return description + name.data();
}

} // namespace platform::input
