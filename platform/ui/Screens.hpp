#pragma once

#include "platform/ui/Point.hpp"
#include "platform/ui/Screen.hpp"

#include <optional>
#include <vector>

namespace platform::ui {

// The displays of the desktop and the pointer over them, in screen coordinates: points, origin
// at the bottom left of the main display, y up. Main thread only.
class Screens {
public:
    virtual ~Screens() = default;
    // Every display, the main one first; empty when there is none.
    virtual std::vector<Screen> screens() = 0;
    // The display the desktop calls primary; absent when there is no display.
    virtual std::optional<Screen> mainScreen() = 0;
    // Where the pointer is now.
    virtual Point mouseLocation() = 0;
};

} // namespace platform::ui
