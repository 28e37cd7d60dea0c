#pragma once

#include "platform/whisper/TensorType.hpp"

#include <cstddef>
#include <cstdint>

namespace platform::whisper {

// The inner loops of the runtime over weights in their stored types and over its float16
// key/value cache: dot products of stored rows with a float32 vector (the decoder's
// matrix-vector products and attention scores), weighted sums of float16 rows (attention over
// the values), expansion to float32 (the weight tiles of the encoder's matrix products) and
// rounding to float16. Four sets: a portable one in plain C++, one for x86 processors with
// AVX2, FMA and F16C, one that adds AVX-512 (F, DQ, BW, VL) for the dot products and weighted
// sums, and one that adds the AVX-512 integer dot products (VNNI) for rows of q5_1_planar. They
// work in float32 on the exact stored values and differ only in the order of their additions,
// but for the vector sets' products of q5_1_planar rows (the AVX2 set's byte multiply-adds, which
// the AVX-512 set takes, and the VNNI set's own): these multiply the rows' 5-bit integers exactly
// with the vector split into three 8-bit digits per value and a scale per block of 32 (see
// split), which hold each value to within 2.5e-7 times the block's largest magnitude, and so
// give the same integer sums in every set. The functions are pure apart from writing their
// outputs: safe from any thread.
struct RowKernels {
    // y[r] = (row r) . x for `rows` rows of `columns` values stored as `type`, the first at
    // `data` and each `rowBytes` after the previous; `columns` is a multiple of the block size.
    void (*dot)(TensorType type, const std::byte* data, std::size_t rowBytes, int rows, int columns, const float* x,
                float* y);
    // As dot for rows of q5_1_planar, with x also given as split made it (`digits`, `scales`,
    // `sums`), so a vector multiplied by many parts of a matrix is split once.
    void (*dotPlanar)(const std::byte* data, std::size_t rowBytes, int rows, int columns, const float* x,
                      const std::int8_t* digits, const float* scales, const float* sums, float* y);
    // Splits `count` values (a multiple of 32) block by block, for each block of 32 into: its
    // scale s = m / splitRange, m the largest magnitude in the block; for each value the integer
    // X nearest x * (splitRange / m) (ties to even), as three signed 8-bit digits, X = 65536 high
    // + 256 middle + low, in `digits` (32 high, then 32 middle, then 32 low); and the block's sum,
    // in `sums`. A block with a value that is not finite has scale NaN and digits 0; one whose m
    // is below smallestSplit (or 0) has scale 0 and digits 0.
    void (*split)(const float* x, std::size_t count, std::int8_t* digits, float* scales, float* sums);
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
    // values[i] = GELU(values[i]) = values[i] / 2 * (1 + erf(values[i] / sqrt 2)): the vector
    // sets take erf to within 1.5e-7 (an error of about 1e-7 * |values[i]|), the portable one
    // from the C library; a NaN stays NaN.
    void (*gelu)(float* values, std::size_t count);
    const char* name; // "portable", "avx2", "avx512" or "avx512vnni"
    // Whether dotPlanar multiplies the rows itself rather than through their float32 values:
    // then the model keeps its q5_1 decoder matrices as q5_1_planar for this set.
    bool planarProducts;

    // The largest magnitude of a split block's integers, 127 * 65536: the high digit stays
    // within 8 bits, and a block's products with the digits, joined, within 32.
    static constexpr float splitRange = 8323072.0f;
    // Blocks whose largest magnitude is below this split to zeros: their scale's inverse would
    // overflow, and their share of a product is far below its rounding.
    static constexpr float smallestSplit = 0x1p-64f;
    // The vector sets' prefetches reach at least this many bytes ahead: for short rows, such as
    // the attention's keys and values (128 bytes for heads of 64), two groups of rows are read too
    // soon for a fetch from the shared cache or memory to arrive in time.
    static constexpr std::size_t leastAhead = 4096;
    // Bytes of `split` digits for `count` values.
    static constexpr std::size_t splitDigits(std::size_t count) { return 3 * count; }

    static const RowKernels& portable();
    // The AVX2 set, or null when the processor (or its system) lacks AVX2, FMA or F16C.
    static const RowKernels* avx2();
    // The AVX-512 set, or null when the processor (or its system) lacks it or the AVX2 set.
    static const RowKernels* avx512();
    // The AVX-512 set with integer dot products, or null when the processor lacks them or avx512().
    static const RowKernels* avx512Vnni();
    // The fastest set the processor runs, chosen on first use.
    static const RowKernels& best();
};

} // namespace platform::whisper
