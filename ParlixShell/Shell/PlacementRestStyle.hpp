#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace parlix {

// How the resting island is painted: a round dot or a short line.
enum class PlacementRestStyle { dot, line };

inline constexpr std::array allPlacementRestStyles{PlacementRestStyle::dot, PlacementRestStyle::line};

// "dot", "line".
std::string_view rawValue(PlacementRestStyle style);
std::optional<PlacementRestStyle> placementRestStyleFromRawValue(std::string_view raw);

} // namespace parlix
