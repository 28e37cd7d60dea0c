/*
 * Parses JSON bytes and reads JSON numbers as int. The parser's own exception is rethrown as a
 * platform error carrying the path. The number check branches on how the value is stored and
 * writes `value` only when it returns true.
 */
#include "Norvox/Vocabulary/JsonDocument.hpp"

#include "platform/core/Json.hpp"
#include "platform/core/PlatformError.hpp"

#include <cmath>
#include <limits>

namespace norvox::jsondocument {

platform::Json parse(std::string_view bytes, const std::filesystem::path& path) {
    try {
        return platform::Json::parse(bytes);
    } catch (const platform::Json::exception&) {
        throw platform::PlatformError::cocoa(
            platform::CocoaErrorCode::propertyListReadCorrupt,
            "The data couldn\u2019t be read because it isn\u2019t in the correct format.", path.string());
    }
}

bool integralInt(const platform::Json& json, int& value) {
    constexpr auto lowest = std::numeric_limits<int>::min();
    constexpr auto highest = std::numeric_limits<int>::max();
    // Tested before the signed case and compared as 64-bit unsigned, so a huge number is refused
    // instead of wrapping to a negative one.
    if (json.is_number_unsigned()) {
        const auto number = json.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(highest)) return false;
        value = static_cast<int>(number);
        return true;
    }
    if (json.is_number_integer()) {
        const auto number = json.get<std::int64_t>();
        if (number < lowest || number > highest) return false;
        value = static_cast<int>(number);
        return true;
    }
    if (json.is_number_float()) {
        const auto number = json.get<double>();
        // The checks come before the cast, which is undefined for NaN or out-of-range values: 3.0
        // gives 3, while 3.5 and 2147483648.0 are refused.
        if (!std::isfinite(number) || number != std::trunc(number) || number < lowest || number > highest) return false;
        value = static_cast<int>(number);
        return true;
    }
    return false;
}

} // namespace norvox::jsondocument
