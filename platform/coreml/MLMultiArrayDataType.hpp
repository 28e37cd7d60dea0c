#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::coreml {

// Element types of multi-arrays. The raw values are the platform's (they appear in error texts).
enum class MLMultiArrayDataType : int {
    float16 = 65552,
    float32 = 65568,
    float64 = 65600,
    int32 = 131104,
};

inline constexpr std::array<MLMultiArrayDataType, 4> allDataTypes{
    MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64,
    MLMultiArrayDataType::int32};

constexpr int rawValue(MLMultiArrayDataType type) { return static_cast<int>(type); }
std::optional<MLMultiArrayDataType> dataTypeFromRawValue(int rawValue);

// Bytes per element: 2, 4, 8, 4. Zero for a value that is not one of the four types.
std::size_t elementSize(MLMultiArrayDataType type);

// "float16", "float32", "float64", "int32" (the spelling of model manifests); "unknown" otherwise.
std::string_view name(MLMultiArrayDataType type);
std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name);

} // namespace platform::coreml
