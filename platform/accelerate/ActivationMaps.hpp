#pragma once

#include <cstddef>

namespace platform::accelerate {

// The activation functions of neural networks over arrays, as vector loops: exponentials and
// the error function by range reduction and polynomials instead of the C library's scalar calls,
// in the forms the processor can run (the portable four-lane form and, where the processor has
// them, AVX2 with FMA and AVX-512). Every map agrees with the function in double precision within
// 4e-6 × |f(x)| + 1e-6 × min(1, |x|) and keeps infinities and NaNs: exp overflows to infinity
// past 88.72 and gives 0 (or a value below 2e-38) far below zero. A destination may be its source.
struct ActivationMaps {
    using Map = void (*)(const float* source, std::size_t count, float alpha, float* destination);

    Map exp;
    Map sigmoid;
    Map tanh;
    Map silu; // x · sigmoid(x)
    Map erf;
    Map geluExact;   // x/2 · (1 + erf(x/√2))
    Map geluTanh;    // x/2 · (1 + tanh(√(2/π) (x + 0.044715 x³)))
    Map geluSigmoid; // x · sigmoid(1.702 x)
    Map leakyRelu;   // x ≥ 0 ? x : alpha · x
    const char* name;

    static const ActivationMaps& portable();
    // Null when the processor (or its system) lacks AVX2 or FMA.
    static const ActivationMaps* avx2();
    // Null when the processor (or its system) lacks AVX-512 (F, DQ, BW, VL) or FMA.
    static const ActivationMaps* avx512();
    static const ActivationMaps& fastest();
};

} // namespace platform::accelerate
