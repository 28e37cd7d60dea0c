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

// How far ahead of the weights being read the next are asked for, in bytes: at least 8 KiB and
// the next block of four weight rows. A kernel whose rows of A keep the processor busy gets them
// from memory too late by the processor's own prefetching alone.
inline std::ptrdiff_t prefetchAhead(const Int8GemmArguments& g) {
    return std::max<std::ptrdiff_t>(8192, std::ptrdiff_t{4} * g.k);
}

// Whether the block of weight rows [j, j + rows) asks for weights ahead: only while the first
// rows of A pass (later ones find the block in the cache), and not past the end of B.
inline bool prefetches(const Int8GemmArguments& g, int i, int j, int rows) {
    return i == 0 &&
           static_cast<std::ptrdiff_t>(j + rows) * g.k + prefetchAhead(g) <= static_cast<std::ptrdiff_t>(g.n) * g.k;
}

// Columns [first, last) of C with AVX-512 VNNI; only on a processor that has it.
void avx512VnniColumns(const Int8GemmArguments& g, int first, int last);

} // namespace platform::accelerate::int8kernels
