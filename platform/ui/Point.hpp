#pragma once

namespace platform::ui {

// A point in screen coordinates: points, origin at the bottom left of the main screen, y up.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

} // namespace platform::ui
