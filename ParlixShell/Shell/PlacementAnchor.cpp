/*
 * Converts an anchor to its text form and back; the parser compares the text with rawValue of each
 * anchor, so the switch is the only table to change.
 */
#include "ParlixShell/Shell/PlacementAnchor.hpp"

namespace parlix {

std::string_view rawValue(PlacementAnchor anchor) {
    switch (anchor) {
    case PlacementAnchor::bottom: return "bottom";
    case PlacementAnchor::bottomLeft: return "bottom_left";
    case PlacementAnchor::bottomRight: return "bottom_right";
    case PlacementAnchor::leftMiddle: return "left_middle";
    case PlacementAnchor::rightMiddle: return "right_middle";
    }
    // Reached only by a value outside the enumeration.
    return "bottom_right";
}

std::optional<PlacementAnchor> placementAnchorFromRawValue(std::string_view raw) {
    for (auto anchor : allPlacementAnchors) {
        if (rawValue(anchor) == raw) return anchor;
    }
    return std::nullopt;
}

} // namespace parlix
