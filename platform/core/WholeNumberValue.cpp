#include "platform/core/WholeNumberValue.hpp"

#include <cmath>
#include <unicode/uchar.h>

namespace platform::unicode {

std::optional<std::int64_t> wholeNumberValue(char32_t codePoint) {
    const double value = u_getNumericValue(static_cast<UChar32>(codePoint));
    // Checked finite, whole and within range before it becomes an integer.
    if (value == U_NO_NUMERIC_VALUE || !std::isfinite(value) || value != std::floor(value) || std::abs(value) > 9.0e18)
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

} // namespace platform::unicode
