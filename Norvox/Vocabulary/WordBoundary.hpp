#pragma once

#include <string>
#include <string_view>

namespace norvox {

// The word-boundary marker U+2581 that CTC token pieces carry at the start of a word.
inline constexpr std::string_view wordBoundaryMarker = "\xE2\x96\x81";

// Whether the text starts with the marker or with a blank.
bool isWordBoundary(std::string_view text);
// The text without its first character when that is the marker or a blank (one only).
std::string stripWordBoundaryPrefix(std::string_view text);

} // namespace norvox
