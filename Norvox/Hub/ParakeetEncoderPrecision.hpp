#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The precision of the Parakeet TDT encoder; each has its own encoder bundle.
enum class ParakeetEncoderPrecision { int8, int8V2, int4 };

inline constexpr std::array allParakeetEncoderPrecisions{
    ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int8V2, ParakeetEncoderPrecision::int4};

constexpr std::string_view rawValue(ParakeetEncoderPrecision value) {
    switch (value) {
    case ParakeetEncoderPrecision::int8: return "int8";
    case ParakeetEncoderPrecision::int8V2: return "int8-v2";
    case ParakeetEncoderPrecision::int4: return "int4";
    }
    return {};
}

// The case whose raw value is exactly `text`.
constexpr std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view text) {
    for (auto value : allParakeetEncoderPrecisions) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

// The encoder bundle of the precision.
constexpr std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
    switch (precision) {
    case ParakeetEncoderPrecision::int8: return "Encoder.mlmodelc";
    case ParakeetEncoderPrecision::int8V2: return "Encoder_v2.mlmodelc";
    case ParakeetEncoderPrecision::int4: return "EncoderInt4.mlmodelc";
    }
    return {};
}

} // namespace norvox
