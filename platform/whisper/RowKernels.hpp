#pragma once

#include "platform/whisper/TensorType.hpp"

#include <cstddef>
#include <cstdint>

namespace platform::whisper {

// The inner loops of the runtime over weights in their stored types and over its float16
// key/value cache: dot products of stored rows with a float32 vector (the decoder's
// matrix-vector products and attention scores), weighted sums of float16 rows (attention over
// the values), expansion to float32 (the weight tiles of the encoder's matrix products) and
// rounding to float16. Three sets: a portable one in plain C++, one for x86 processors with
// AVX2, FMA and F16C, and one that adds AVX-512 (F, DQ, BW, VL) for the dot products and
// weighted sums. All work in float32 on the exact stored values and differ only in the order
// of their additions. The functions are pure apart from writing their outputs: safe
// from any thread.
struct RowKernels {
    // y[r] = (row r) . x for `rows` rows of `columns` values stored as `type`, the first at
    // `data` and each `rowBytes` after the previous; `columns` is a multiple of the block size.
    void (*dot)(TensorType type, const std::byte* data, std::size_t rowBytes, int rows, int columns, const float* x,
                float* y);
    // out[c] += sum over r < count of weights[r] * rows[r * rowStride + c], for c < columns: a
    // weighted sum of float16 rows.
    void (*weightedSum)(const std::uint16_t* rows, std::size_t rowStride, int count, int columns, const float* weights,
                        float* out);
    // out[i] = value i of the `count` values stored as `type` at `data`; `count` is a multiple
    // of the block size.
    void (*expand)(TensorType type, const std::byte* data, std::size_t count, float* out);
    // out[i] = source[i] rounded to float16, to nearest with ties to even.
    void (*toHalf)(const float* source, std::size_t count, std::uint16_t* out);
    // The sum of e^(values[i] - shift), within a few float32 roundings of each term; entries of
    // -infinity add nothing. `shift` is at least the largest value, so no term overflows.
    double (*sumExp)(const float* values, std::size_t count, float shift);
    // values[i] = e^(values[i] - shift) as sumExp takes them (a NaN stays NaN), and their sum.
    double (*exponentials)(float* values, std::size_t count, float shift);
    const char* name; // "portable", "avx2" or "avx512"

    static const RowKernels& portable();
    // The AVX2 set, or null when the processor (or its system) lacks AVX2, FMA or F16C.
    static const RowKernels* avx2();
    // The AVX-512 set, or null when the processor (or its system) lacks it or the AVX2 set.
    static const RowKernels* avx512();
    // The fastest set the processor runs, chosen on first use.
    static const RowKernels& best();
};

} // namespace platform::whisper
