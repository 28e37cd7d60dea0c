#pragma once

#include "platform/coreml/MLComputeUnits.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The weight precision of the Canary encoder and decoder; the preprocessor, the projection and
// the vocabulary are shared by all precisions.
enum class CanaryPrecision { int4, fp16, int8 };

inline constexpr std::array allCanaryPrecisions{CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8};

namespace canaryprecision {
// What each precision names and runs on.
struct Traits {
    std::string_view rawValue;
    std::string_view encoder;                      // base name of the encoder bundle
    std::string_view decoder;                      // base name of the decoder bundle
    platform::coreml::MLComputeUnits computeUnits; // of the encoder and the decoder
};
inline constexpr std::array<Traits, 3> table{{
    {"int4", "EncoderInt4", "DecoderInt4", platform::coreml::MLComputeUnits::cpuAndNeuralEngine},
    {"fp16", "Encoder", "Decoder", platform::coreml::MLComputeUnits::cpuAndNeuralEngine},
    {"int8", "EncoderInt8", "DecoderInt8", platform::coreml::MLComputeUnits::cpuOnly},
}};
constexpr const Traits& traits(CanaryPrecision value) { return table[static_cast<std::size_t>(value)]; }
} // namespace canaryprecision

constexpr std::string_view rawValue(CanaryPrecision value) { return canaryprecision::traits(value).rawValue; }
// Base names of the precision's encoder and decoder bundles ("EncoderInt4", "Decoder", ...).
constexpr std::string_view encoderModelName(CanaryPrecision value) { return canaryprecision::traits(value).encoder; }
constexpr std::string_view decoderModelName(CanaryPrecision value) { return canaryprecision::traits(value).decoder; }
// Where the precision's encoder and decoder run: the CPU only for int8, CPU and Neural Engine otherwise.
constexpr platform::coreml::MLComputeUnits computeUnits(CanaryPrecision value) {
    return canaryprecision::traits(value).computeUnits;
}

// The case whose raw value is exactly `text`.
constexpr std::optional<CanaryPrecision> canaryPrecisionFromRawValue(std::string_view text) {
    for (auto value : allCanaryPrecisions) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

} // namespace norvox
