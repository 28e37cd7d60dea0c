/*
 * Ties each weight precision to its raw text and its encoder and decoder bundle names through one
 * compile-time table. The accessors read a row by enumerator value, and the reverse lookup walks
 * the list of precisions and compares against the same rows, so both directions agree.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The weight precision of the Paraformer encoder and decoder.
enum class ParaformerPrecision { fp16, int8 };

inline constexpr std::array allParaformerPrecisions{ParaformerPrecision::fp16, ParaformerPrecision::int8};

namespace paraformerprecision {
struct Traits {
    std::string_view rawValue;
    std::string_view encoder; // base names of the bundles
    std::string_view decoder;
};
// Rows must stand in enumerator order, because traits() uses the enumerator's value as the index:
// int8 has value 1 and takes the second row.
inline constexpr std::array<Traits, 2> table{{
    {"fp16", "ParaformerEncoder", "ParaformerDecoder"},
    {"int8", "ParaformerEncoder_int8", "ParaformerDecoder_int8"},
}};
constexpr const Traits& traits(ParaformerPrecision value) { return table[static_cast<std::size_t>(value)]; }
} // namespace paraformerprecision

constexpr std::string_view rawValue(ParaformerPrecision value) { return paraformerprecision::traits(value).rawValue; }
constexpr std::string_view encoderModelName(ParaformerPrecision value) {
    return paraformerprecision::traits(value).encoder;
}
constexpr std::string_view decoderModelName(ParaformerPrecision value) {
    return paraformerprecision::traits(value).decoder;
}
// The match is exact, so "INT8" or an empty text gives nullopt.
constexpr std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view text) {
    for (auto value : allParaformerPrecisions) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

} // namespace norvox
