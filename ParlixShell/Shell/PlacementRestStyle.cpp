/*
 * Converts a rest style to its text form and back, the parser testing against rawValue so that
 * both directions agree.
 */
#include "ParlixShell/Shell/PlacementRestStyle.hpp"

namespace parlix {

std::string_view rawValue(PlacementRestStyle style) { return style == PlacementRestStyle::line ? "line" : "dot"; }

std::optional<PlacementRestStyle> placementRestStyleFromRawValue(std::string_view raw) {
    for (auto style : allPlacementRestStyles) {
        if (rawValue(style) == raw) return style;
    }
    return std::nullopt;
}

} // namespace parlix
