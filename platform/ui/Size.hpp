#pragma once

namespace platform::ui {

// A width and a height in points.
struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

} // namespace platform::ui
