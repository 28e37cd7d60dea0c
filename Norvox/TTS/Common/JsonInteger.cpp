/*
 * Reads a JSON number as a signed 64-bit integer without rounding or wrapping.
 */
#include "Norvox/TTS/Common/JsonInteger.hpp"

#include "platform/core/Json.hpp"

#include <limits>

namespace norvox {

std::optional<std::int64_t> jsonInteger(const platform::Json& value) {
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        // The largest value accepted is 9223372036854775807; one more would turn negative in the
        // cast.
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

} // namespace norvox
