#pragma once

#include "platform/ui/Point.hpp"
#include "platform/ui/Size.hpp"

namespace platform::ui {

// A rectangle in points. On screen its origin is the bottom-left corner (y up); inside a
// window the caller says which corner it means.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double maxX() const { return x + width; }
    double midX() const { return x + width / 2; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    double midY() const { return y + height / 2; }
    Size size() const { return {width, height}; }

    // Edges included, so a point on the border of two adjacent screens lies on both.
    bool contains(const Point& point) const {
        return point.x >= minX() && point.x <= maxX() && point.y >= minY() && point.y <= maxY();
    }

    bool operator==(const Rect&) const = default;
};

} // namespace platform::ui
