/*
 * Names the variant of a quantized estimator by joining a prefix for its kind to the
 * quantization's raw value; the unquantized kind has none.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"

namespace norvox {

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    switch (kind_) {
    case Kind::dynamic: return "dyn-" + std::string(rawValue(quantization_));
    case Kind::aneBucketed: return "ane-" + std::string(rawValue(quantization_));
    case Kind::fp16Dynamic: return std::nullopt;
    }
    return std::nullopt;
}

} // namespace norvox
