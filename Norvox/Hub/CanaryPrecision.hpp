#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The precision of the Canary models.
enum class CanaryPrecision { int4, fp16, int8 };

inline constexpr std::array allCanaryPrecisions{CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8};

constexpr std::string_view rawValue(CanaryPrecision value) {
    switch (value) {
    case CanaryPrecision::int4: return "int4";
    case CanaryPrecision::fp16: return "fp16";
    case CanaryPrecision::int8: return "int8";
    }
    return {};
}

// The case whose raw value is exactly `text`.
constexpr std::optional<CanaryPrecision> canaryPrecisionFromRawValue(std::string_view text) {
    for (auto value : allCanaryPrecisions) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

} // namespace norvox
