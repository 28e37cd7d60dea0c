#include "platform/accelerate/Int8GemmKernels.hpp"

#include <vector>

#if defined(__x86_64__)
// This compiler's AVX-512 intrinsics start some results from a deliberately undefined register,
// which its uninitialised-value warnings report once inlined into functions of this target.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace platform::accelerate::int8kernels {

#if defined(__x86_64__)
namespace {

#define PARLIX_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))
#define PARLIX_VNNI_INLINE __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), always_inline))
// The loops over a block's rows unrolled whole, so that its sums live in registers.
#define PARLIX_UNROLL _Pragma("GCC unroll 16")

// vpdpbusd multiplies unsigned by signed bytes, so each weight w is fed as w + 128 (its sign bit
// flipped) and 128 * sum(a), found once per row of A, taken off again. The 32-bit lanes may wrap
// on the way, but the true sum fits in 32 bits, so the wrapped difference is exact.
PARLIX_VNNI inline __m512i shifted(__m512i w) { return _mm512_xor_si512(w, _mm512_set1_epi8(-128)); }

// The eight sums of a vector's two halves.
PARLIX_VNNI inline __m256i halves(__m512i v) {
    return _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
}

// The sums of four vectors side by side: lane r holds the sum of the sixteen lanes of the r-th.
// Taken by value: an array of sums passed by address would keep them in memory in the loops.
PARLIX_VNNI inline __m128i sumsOfFour(__m512i v0, __m512i v1, __m512i v2, __m512i v3) {
    const __m256i pairs =
        _mm256_hadd_epi32(_mm256_hadd_epi32(halves(v0), halves(v1)), _mm256_hadd_epi32(halves(v2), halves(v3)));
    return _mm_add_epi32(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
}

// C[i][j ... j + 3] from their exact sums: the epilogue of `store`, four at a time, with the
// same roundings (a vector division rounds as a scalar one does, and the maximum keeps -0 as
// std::max does).
PARLIX_VNNI inline void storeFour(const Int8GemmArguments& g, int i, int j, __m128i sums) {
    __m128 value =
        _mm_div_ps(_mm_cvtepi32_ps(sums), _mm_mul_ps(_mm_set1_ps(g.aScales[i]), _mm_loadu_ps(g.bScales + j)));
    if (g.bias) value = _mm_add_ps(value, _mm_loadu_ps(g.bias + j));
    if (g.relu) value = _mm_max_ps(_mm_setzero_ps(), value);
    _mm_storeu_ps(g.c + static_cast<std::ptrdiff_t>(i) * g.ldc + j, value);
}

// Rows [i, i + Rows) of A against the weight rows [j, j + Weights), written to C. Each 64-byte
// chunk of a weight row is loaded once for all rows of A, each chunk of A once for all weights.
// `offsets` holds 128 * the sum of each row of A.
template <int Rows, int Weights>
PARLIX_VNNI void block(const Int8GemmArguments& g, const std::int32_t* offsets, int i, int j) {
    const std::int8_t* a[Rows];
    const std::int8_t* w[Weights];
    __m512i sums[Rows][4];
    PARLIX_UNROLL
    for (int r = 0; r < Weights; ++r)
        w[r] = g.b + static_cast<std::ptrdiff_t>(j + r) * g.k;
    PARLIX_UNROLL
    for (int q = 0; q < Rows; ++q) {
        a[q] = g.a + static_cast<std::ptrdiff_t>(i + q) * g.k;
        PARLIX_UNROLL
        for (int r = 0; r < 4; ++r)
            sums[q][r] = _mm512_setzero_si512();
    }
    const std::ptrdiff_t ahead = prefetchAhead(g);
    const bool prefetch = prefetches(g, i, j, Weights);
    const auto chunk = [&](int p, __mmask64 mask) PARLIX_VNNI_INLINE {
        __m512i wv[Weights];
        PARLIX_UNROLL
        for (int r = 0; r < Weights; ++r) {
            if (prefetch) _mm_prefetch(reinterpret_cast<const char*>(w[r] + p + ahead), _MM_HINT_T0);
            wv[r] = shifted(_mm512_maskz_loadu_epi8(mask, w[r] + p));
        }
        PARLIX_UNROLL
        for (int q = 0; q < Rows; ++q) {
            const __m512i av = _mm512_maskz_loadu_epi8(mask, a[q] + p);
            PARLIX_UNROLL
            for (int r = 0; r < Weights; ++r)
                sums[q][r] = _mm512_dpbusd_epi32(sums[q][r], wv[r], av);
        }
    };
    int p = 0;
    for (; p + 64 <= g.k; p += 64)
        chunk(p, ~__mmask64{0});
    // The last chunk reads zeros past the end of the rows: they add nothing.
    if (p < g.k) chunk(p, (__mmask64{1} << (g.k - p)) - 1);
    PARLIX_UNROLL
    for (int q = 0; q < Rows; ++q) {
        const __m128i totals =
            _mm_sub_epi32(sumsOfFour(sums[q][0], sums[q][1], sums[q][2], sums[q][3]), _mm_set1_epi32(offsets[i + q]));
        if constexpr (Weights == 4) {
            storeFour(g, i + q, j, totals);
        } else {
            // Through memory: a lane index must be a constant, which an unoptimised build's loop is not.
            alignas(16) std::int32_t lanes[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes), totals);
            PARLIX_UNROLL
            for (int r = 0; r < Weights; ++r)
                store(g, i + q, j + r, lanes[r]);
        }
    }
}

// Every row of A, four at a time, against the weight rows [j, j + Weights), which stay in the
// first-level cache while the rows of A pass.
template <int Weights> PARLIX_VNNI void weightRows(const Int8GemmArguments& g, const std::int32_t* offsets, int j) {
    int i = 0;
    for (; i + 4 <= g.m; i += 4)
        block<4, Weights>(g, offsets, i, j);
    switch (g.m - i) {
    case 3: block<3, Weights>(g, offsets, i, j); break;
    case 2: block<2, Weights>(g, offsets, i, j); break;
    case 1: block<1, Weights>(g, offsets, i, j); break;
    default: break;
    }
}

} // namespace

// Four weight rows at a time.
PARLIX_VNNI void avx512VnniColumns(const Int8GemmArguments& g, int first, int last) {
    // 128 * the sum of each row of A; |sum| <= 127 * k, so the product fits in 32 bits.
    std::vector<std::int32_t> offsets(static_cast<std::size_t>(g.m));
    for (int i = 0; i < g.m; ++i) {
        const std::int8_t* a = g.a + static_cast<std::ptrdiff_t>(i) * g.k;
        std::int32_t sum = 0;
        for (int p = 0; p < g.k; ++p)
            sum += a[p];
        offsets[static_cast<std::size_t>(i)] = 128 * sum;
    }
    int j = first;
    for (; j + 4 <= last; j += 4)
        weightRows<4>(g, offsets.data(), j);
    switch (last - j) {
    case 3: weightRows<3>(g, offsets.data(), j); break;
    case 2: weightRows<2>(g, offsets.data(), j); break;
    case 1: weightRows<1>(g, offsets.data(), j); break;
    default: break;
    }
}

#undef PARLIX_UNROLL
#undef PARLIX_VNNI_INLINE
#undef PARLIX_VNNI

#else

void avx512VnniColumns(const Int8GemmArguments&, int, int) {}

#endif

} // namespace platform::accelerate::int8kernels

#if defined(__x86_64__)
#pragma GCC diagnostic pop
#endif
