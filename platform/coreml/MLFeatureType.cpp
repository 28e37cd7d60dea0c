/*
 * Translates feature types to their manifest spelling and back; the reverse lookup compares
 * against name(), so both directions use one set of spellings.
 */
#include "platform/coreml/MLFeatureType.hpp"

#include <array>

namespace platform::coreml {

std::string_view name(MLFeatureType type) {
    switch (type) {
    case MLFeatureType::invalid: return "invalid";
    case MLFeatureType::int64: return "int64";
    case MLFeatureType::doubleType: return "double";
    case MLFeatureType::string: return "string";
    case MLFeatureType::multiArray: return "multiArray";
    case MLFeatureType::state: return "state";
    }
    // Reached for a raw value outside the enum, which a cast can produce.
    return "invalid";
}

std::optional<MLFeatureType> featureTypeFromName(std::string_view text) {
    // A type missing from this list cannot be found by its text. "Double" gives none because the
    // comparison is case-sensitive.
    constexpr std::array types{MLFeatureType::invalid, MLFeatureType::int64,      MLFeatureType::doubleType,
                               MLFeatureType::string,  MLFeatureType::multiArray, MLFeatureType::state};
    for (auto type : types) {
        if (name(type) == text) return type;
    }
    return std::nullopt;
}

} // namespace platform::coreml
