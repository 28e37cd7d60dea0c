#pragma once

#include "platform/core/JsonFwd.hpp"

#include <cstdint>
#include <optional>

namespace platform {

// Whether a whole number written with a fraction ("5.0", "1e3") counts as an integer.
enum class WholeFractions { refused, accepted };

// A JSON number as a signed 64-bit integer: an integer within the range, or, when `fractions`
// accepts them, a finite number with no fractional part within the range. None for anything
// else (fractions, infinities, strings, other types, numbers beyond the range), so a value read
// from outside never becomes an integer by an undefined conversion.
std::optional<std::int64_t> jsonInteger(const Json& value, WholeFractions fractions = WholeFractions::refused);

} // namespace platform
