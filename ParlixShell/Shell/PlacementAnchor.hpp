#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace parlix {

// Where the island sits on its display: at the bottom (centred, left or right) or halfway up
// the left or right edge (the side anchors).
enum class PlacementAnchor { bottom, bottomLeft, bottomRight, leftMiddle, rightMiddle };

inline constexpr std::array allPlacementAnchors{PlacementAnchor::bottom, PlacementAnchor::bottomLeft,
                                                PlacementAnchor::bottomRight, PlacementAnchor::leftMiddle,
                                                PlacementAnchor::rightMiddle};

// "bottom", "bottom_left", "bottom_right", "left_middle", "right_middle".
std::string_view rawValue(PlacementAnchor anchor);
std::optional<PlacementAnchor> placementAnchorFromRawValue(std::string_view raw);

inline bool isSideAnchor(PlacementAnchor anchor) {
    return anchor == PlacementAnchor::leftMiddle || anchor == PlacementAnchor::rightMiddle;
}

} // namespace parlix
