#include "platform/core/JsonInteger.hpp"

#include "platform/core/Json.hpp"

#include <cmath>
#include <limits>

namespace platform {

std::optional<std::int64_t> jsonInteger(const Json& value, WholeFractions fractions) {
    using Limits = std::numeric_limits<std::int64_t>;
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (fractions == WholeFractions::refused || !value.is_number_float()) return std::nullopt;
    // -2^63 is exact as a double, and 2^63 is the first value beyond the range; the comparison
    // is false for NaN.
    const auto number = value.get<double>();
    constexpr auto bound = static_cast<double>(Limits::min());
    if (!(number >= bound && number < -bound) || std::trunc(number) != number) return std::nullopt;
    return static_cast<std::int64_t>(number);
}

} // namespace platform
