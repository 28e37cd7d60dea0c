/*
 * Ties each encoder precision to its raw text, its bundle's base name and the compute units it
 * runs on, through one compile-time table. Accessors index the table by enumerator value, while
 * the lookup from text searches the list of precisions against the same rows.
 */
#pragma once

#include "platform/coreml/MLComputeUnits.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The weight precision of the SenseVoice encoder; the preprocessor and the vocabulary are shared.
enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

// The lookup from text walks this list, so a precision left out here could not be found by its raw
// value.
inline constexpr std::array allSenseVoiceEncoderPrecisions{
    SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8, SenseVoiceEncoderPrecision::fp32};

namespace sensevoiceprecision {
struct Traits {
    std::string_view rawValue;
    std::string_view encoder; // base name of the encoder bundle
    platform::coreml::MLComputeUnits computeUnits;
};
// Rows must stand in enumerator order, as traits() indexes by value: fp32 has value 2 and takes
// the third row, the one row that allows all compute units.
inline constexpr std::array<Traits, 3> table{{
    {"fp16", "SenseVoiceSmall", platform::coreml::MLComputeUnits::cpuAndNeuralEngine},
    {"int8", "SenseVoiceSmall_int8", platform::coreml::MLComputeUnits::cpuAndNeuralEngine},
    {"fp32", "SenseVoiceSmall_fp32", platform::coreml::MLComputeUnits::all},
}};
constexpr const Traits& traits(SenseVoiceEncoderPrecision value) { return table[static_cast<std::size_t>(value)]; }
} // namespace sensevoiceprecision

constexpr std::string_view rawValue(SenseVoiceEncoderPrecision value) {
    return sensevoiceprecision::traits(value).rawValue;
}
constexpr std::string_view encoderModelName(SenseVoiceEncoderPrecision value) {
    return sensevoiceprecision::traits(value).encoder;
}
constexpr platform::coreml::MLComputeUnits computeUnits(SenseVoiceEncoderPrecision value) {
    return sensevoiceprecision::traits(value).computeUnits;
}
// Compares whole texts exactly; an unknown text gives nullopt and no default precision.
constexpr std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecisionFromRawValue(std::string_view text) {
    for (auto value : allSenseVoiceEncoderPrecisions) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

} // namespace norvox
