/*
 * Maps quantizations to their names and back; the reverse lookup compares with rawValue(), so both
 * directions share one set of names.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3Quantization.hpp"

namespace norvox {

std::string_view rawValue(Supertonic3Quantization quantization) {
    switch (quantization) {
    case Supertonic3Quantization::int8: return "int8";
    case Supertonic3Quantization::int6: return "int6";
    case Supertonic3Quantization::int4: return "int4";
    }
    return "int8";
}

std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view text) {
    for (const auto quantization : allSupertonic3Quantizations)
        if (rawValue(quantization) == text) return quantization;
    // Matching is exact: "INT8" or an empty text ends here.
    return std::nullopt;
}

} // namespace norvox
