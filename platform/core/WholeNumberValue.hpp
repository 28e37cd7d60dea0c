#pragma once

#include <cstdint>
#include <optional>

namespace platform::unicode {

// The Unicode numeric value of a character when it is a whole number ("7" 7, "²" 2, "①" 1,
// "三" 3, "万" 10000); none for characters without one or with a fraction ("½").
std::optional<std::int64_t> wholeNumberValue(char32_t codePoint);

} // namespace platform::unicode
