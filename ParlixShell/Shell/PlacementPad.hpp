#pragma once

namespace parlix {

// The transparent margins, in points, between the island panel's edges and the shape the page
// paints inside it.
struct PlacementPad {
    double left = 4;
    double right = 4;
    double top = 4;
    double bottom = 4;
    bool operator==(const PlacementPad&) const = default;
};

} // namespace parlix
