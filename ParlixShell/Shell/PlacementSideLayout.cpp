/*
 * Converts a side layout to its text form and back; the match is exact, so "Column" or an empty
 * text gives none.
 */
#include "ParlixShell/Shell/PlacementSideLayout.hpp"

namespace parlix {

std::string_view rawValue(PlacementSideLayout layout) {
    return layout == PlacementSideLayout::column ? "column" : "row";
}

std::optional<PlacementSideLayout> placementSideLayoutFromRawValue(std::string_view raw) {
    for (auto layout : allPlacementSideLayouts) {
        if (rawValue(layout) == raw) return layout;
    }
    return std::nullopt;
}

} // namespace parlix
