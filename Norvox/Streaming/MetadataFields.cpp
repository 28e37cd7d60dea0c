/*
 * Turns loosely typed JSON numbers into checked int64 values; the member and list readers find
 * their entry and leave the decision about each number to integral().
 */
#include "Norvox/Streaming/MetadataFields.hpp"

#include <cmath>
#include <limits>

namespace norvox::metadatafields {

using platform::Json;

std::optional<std::int64_t> integral(const Json& value, double lowest, double highest) {
    // Signed integers are returned from their int64 form; the doubles serve only the range test.
    // Unsigned and floating-point numbers take the path below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto number = value.get<std::int64_t>();
        if (static_cast<double>(number) < lowest || static_cast<double>(number) > highest) return std::nullopt;
        return number;
    }
    if (!value.is_number()) return std::nullopt;
    const auto number = value.get<double>();
    // 3.0 passes as 3, while 3.5 fails because its floor is 3.
    if (!std::isfinite(number) || number != std::floor(number) || number < lowest || number > highest) {
        return std::nullopt;
    }
    // Converting a double outside int64 is undefined, so the caller's bounds must lie inside that
    // range.
    return static_cast<std::int64_t>(number);
}

std::optional<std::int64_t> integralMember(const Json& object, const char* key, double lowest, double highest) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return integral(*it, lowest, highest);
}

std::optional<std::vector<std::int64_t>> integralList(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return std::nullopt;
    constexpr double highest = 4611686018427387904.0; // 2^62
    constexpr auto lowest = static_cast<double>(std::numeric_limits<std::int64_t>::min());
    std::vector<std::int64_t> values;
    for (const auto& element : *it) {
        const auto value = integral(element, lowest, highest);
        // One bad element discards the list: [1, 2.5] gives none, whereas [] gives an empty list.
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

} // namespace norvox::metadatafields
