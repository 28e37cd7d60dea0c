#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace parlix {

// How the expanded dock is laid out at a side anchor: its controls in a row, or stacked in a
// column along the screen edge.
enum class PlacementSideLayout { row, column };

inline constexpr std::array allPlacementSideLayouts{PlacementSideLayout::row, PlacementSideLayout::column};

// "row", "column".
std::string_view rawValue(PlacementSideLayout layout);
std::optional<PlacementSideLayout> placementSideLayoutFromRawValue(std::string_view raw);

} // namespace parlix
