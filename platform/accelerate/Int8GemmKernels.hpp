#pragma once

#include "platform/accelerate/Int8Gemm.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

// The parts every int8 kernel shares, so that their outputs agree to the bit. Private to the
// int8 product's sources.
namespace platform::accelerate::int8kernels {

// The dequantizing epilogue: C[i][j] from the exact integer sum.
inline void store(const Int8GemmArguments& g, int i, int j, std::int32_t sum) {
    float value = static_cast<float>(sum) / (g.aScales[i] * g.bScales[j]);
    if (g.bias) value += g.bias[j];
    if (g.relu) value = std::max(value, 0.0f);
    g.c[static_cast<std::ptrdiff_t>(i) * g.ldc + j] = value;
}

// Columns [first, last) of C with AVX-512 VNNI; only on a processor that has it.
void avx512VnniColumns(const Int8GemmArguments& g, int first, int last);

} // namespace platform::accelerate::int8kernels
