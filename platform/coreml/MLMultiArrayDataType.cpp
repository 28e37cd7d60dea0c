/*
 * Maps element types to byte sizes, raw numbers and names. The reverse lookups scan allDataTypes
 * through the forward functions, so a new type needs an entry in that array as well as in both
 * switches.
 */
#include "platform/coreml/MLMultiArrayDataType.hpp"

namespace platform::coreml {

std::optional<MLMultiArrayDataType> dataTypeFromRawValue(int raw) {
    for (auto type : allDataTypes) {
        if (rawValue(type) == raw) return type;
    }
    return std::nullopt;
}

std::size_t elementSize(MLMultiArrayDataType type) {
    switch (type) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float32: return 4;
    case MLMultiArrayDataType::float64: return 8;
    case MLMultiArrayDataType::int32: return 4;
    }
    // Reached only by a value cast from outside the enumerators.
    return 0;
}

std::string_view name(MLMultiArrayDataType type) {
    switch (type) {
    case MLMultiArrayDataType::float16: return "float16";
    case MLMultiArrayDataType::float32: return "float32";
    case MLMultiArrayDataType::float64: return "float64";
    case MLMultiArrayDataType::int32: return "int32";
    }
    return "unknown";
}

std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view text) {
    for (auto type : allDataTypes) {
        // The match is exact and case-sensitive; "unknown" finds nothing, since no listed type has
        // that name.
        if (name(type) == text) return type;
    }
    return std::nullopt;
}

} // namespace platform::coreml
