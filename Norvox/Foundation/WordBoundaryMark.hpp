#pragma once

#include <string_view>

namespace norvox {

// U+2581, the mark a token piece carries where a word begins.
inline constexpr std::string_view wordBoundaryMark = "\xE2\x96\x81";

} // namespace norvox
