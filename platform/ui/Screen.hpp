#pragma once

#include "platform/ui/Rect.hpp"

#include <cstdint>
#include <optional>

namespace platform::ui {

// One display of the desktop, in screen coordinates (y up).
struct Screen {
    Rect frame;                          // the whole display
    Rect visibleFrame;                   // without panels, docks and bars the desktop reserves
    std::optional<std::uint32_t> number; // the display's number; absent when it has none
    bool operator==(const Screen&) const = default;
};

} // namespace platform::ui
