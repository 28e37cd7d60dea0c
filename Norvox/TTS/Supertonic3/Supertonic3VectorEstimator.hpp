#pragma once

#include "Norvox/TTS/Supertonic3/Supertonic3Quantization.hpp"

#include <optional>
#include <string>

namespace norvox {

// Which vector-estimator model the engine runs: one quantized model for any latent length, one
// quantized model per latent-length bucket (128, 256, 512 frames), or the unquantized model.
// A value; equal when kind and (for the quantized kinds) quantization agree.
class Supertonic3VectorEstimator {
public:
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization quantization) {
        return {Kind::dynamic, quantization};
    }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization quantization) {
        return {Kind::aneBucketed, quantization};
    }
    static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, Supertonic3Quantization::int8}; }
    // aneBucketed(int4).
    static Supertonic3VectorEstimator defaultValue() { return aneBucketed(Supertonic3Quantization::int4); }

    Kind kind() const { return kind_; }
    Supertonic3Quantization quantization() const { return quantization_; }
    // "dyn-int8", "ane-int4", ...; none for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;

    friend bool operator==(const Supertonic3VectorEstimator& a, const Supertonic3VectorEstimator& b) {
        return a.kind_ == b.kind_ && (a.kind_ == Kind::fp16Dynamic || a.quantization_ == b.quantization_);
    }

private:
    Supertonic3VectorEstimator(Kind kind, Supertonic3Quantization quantization)
        : kind_(kind), quantization_(quantization) {}

    Kind kind_;
    Supertonic3Quantization quantization_;
};

} // namespace norvox
