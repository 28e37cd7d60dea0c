#pragma once

#include "platform/ui/Point.hpp"
#include "platform/ui/Rect.hpp"

namespace platform::ui {

// Converts between the toolkit's desktop coordinates (origin at the top left of the desktop,
// y down) and screen coordinates (origin at the bottom left of the main display, y up). The
// main display's bottom edge, in desktop coordinates, is the line both agree on. Plain value.
struct ScreenSpace {
    double mainBottom = 0; // y of the main display's bottom edge in desktop coordinates

    // A rectangle on the desktop (top-left corner) to screen coordinates (bottom-left corner),
    // and back.
    Rect toScreen(const Rect& desktop) const {
        return {desktop.x, mainBottom - desktop.maxY(), desktop.width, desktop.height};
    }
    Rect toDesktop(const Rect& screen) const {
        return {screen.x, mainBottom - screen.maxY(), screen.width, screen.height};
    }
    Point toScreen(const Point& desktop) const { return {desktop.x, mainBottom - desktop.y}; }
};

} // namespace platform::ui
