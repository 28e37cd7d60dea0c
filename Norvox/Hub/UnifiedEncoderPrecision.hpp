#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The precision of the unified streaming and offline encoder.
enum class UnifiedEncoderPrecision { int8, fp16 };

inline constexpr std::array allUnifiedEncoderPrecisions{UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16};

constexpr std::string_view rawValue(UnifiedEncoderPrecision value) {
    switch (value) {
    case UnifiedEncoderPrecision::int8: return "int8";
    case UnifiedEncoderPrecision::fp16: return "fp16";
    }
    return {};
}

// The case whose raw value is exactly `text`.
constexpr std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromRawValue(std::string_view text) {
    for (auto value : allUnifiedEncoderPrecisions) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

} // namespace norvox
