#pragma once

#include <optional>
#include <string_view>

namespace platform::coreml {

// What a feature holds. Raw values are the platform's.
enum class MLFeatureType : int {
    invalid = 0,
    int64 = 1,
    doubleType = 2,
    string = 3,
    multiArray = 5,
    state = 8,
};

// "invalid", "int64", "double", "string", "multiArray", "state" (the spelling of model manifests).
std::string_view name(MLFeatureType type);
std::optional<MLFeatureType> featureTypeFromName(std::string_view name);

} // namespace platform::coreml
