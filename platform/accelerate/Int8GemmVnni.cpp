#include "platform/accelerate/Int8GemmKernels.hpp"

#if defined(__x86_64__)
// This compiler's AVX-512 intrinsics start some results from a deliberately undefined register,
// which its uninitialised-value warnings report once inlined into functions of this target.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace platform::accelerate::int8kernels {

#if defined(__x86_64__)
namespace {

#define PARLIX_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

// vpdpbusd multiplies unsigned by signed bytes, so each activation a is fed as a + 128 (its sign
// bit flipped) and 128 * sum(w) taken off again. The 32-bit lanes may wrap on the way, but the
// true sum fits in 32 bits, so the wrapped difference is exact.
PARLIX_VNNI inline __m512i shifted(__m512i a) { return _mm512_xor_si512(a, _mm512_set1_epi8(-128)); }

// The sums of four vectors side by side: lane r holds the sum of v[r]'s sixteen lanes.
PARLIX_VNNI inline __m128i sumsOfFour(const __m512i v[4]) {
    __m256i halves[4];
    for (int r = 0; r < 4; ++r)
        halves[r] = _mm256_add_epi32(_mm512_castsi512_si256(v[r]), _mm512_extracti64x4_epi64(v[r], 1));
    const __m256i pairs = _mm256_hadd_epi32(_mm256_hadd_epi32(halves[0], halves[1]),
                                            _mm256_hadd_epi32(halves[2], halves[3]));
    return _mm_add_epi32(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
}

// Rows [i, i + Rows) of A against the weight rows [j, j + Weights), written to C. Each 64-byte
// chunk of a weight row is loaded once for all rows of A, each chunk of A once for all weights.
template <int Rows, int Weights> class Block {
public:
    PARLIX_VNNI Block(const Int8GemmArguments& g, int i, int j) : g_(g), i_(i), j_(j) {
        for (int r = 0; r < Weights; ++r) {
            w_[r] = g.b + static_cast<std::ptrdiff_t>(j + r) * g.k;
            offsets_[r] = _mm512_setzero_si512();
        }
        for (int q = 0; q < Rows; ++q) {
            a_[q] = g.a + static_cast<std::ptrdiff_t>(i + q) * g.k;
            for (int r = 0; r < Weights; ++r)
                sums_[q][r] = _mm512_setzero_si512();
        }
    }

    PARLIX_VNNI void run() {
        int p = 0;
        for (; p + 64 <= g_.k; p += 64)
            chunk(p, ~__mmask64{0});
        // The last chunk reads zero weights past the end of the rows: they add nothing.
        if (p < g_.k) chunk(p, (__mmask64{1} << (g_.k - p)) - 1);
        for (int q = 0; q < Rows; ++q) {
            __m512i exact[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                                _mm512_setzero_si512()};
            for (int r = 0; r < Weights; ++r)
                exact[r] = _mm512_sub_epi32(sums_[q][r], offsets_[r]);
            alignas(16) std::int32_t totals[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(totals), sumsOfFour(exact));
            for (int r = 0; r < Weights; ++r)
                store(g_, i_ + q, j_ + r, totals[r]);
        }
    }

private:
    PARLIX_VNNI void chunk(int p, __mmask64 mask) {
        const __m512i signBit = _mm512_set1_epi8(-128);
        __m512i wv[Weights];
        for (int r = 0; r < Weights; ++r) {
            wv[r] = _mm512_maskz_loadu_epi8(mask, w_[r] + p);
            offsets_[r] = _mm512_dpbusd_epi32(offsets_[r], signBit, wv[r]);
        }
        for (int q = 0; q < Rows; ++q) {
            const __m512i av = shifted(_mm512_maskz_loadu_epi8(mask, a_[q] + p));
            for (int r = 0; r < Weights; ++r)
                sums_[q][r] = _mm512_dpbusd_epi32(sums_[q][r], av, wv[r]);
        }
    }

    const Int8GemmArguments& g_;
    int i_, j_;
    const std::int8_t* a_[Rows];
    const std::int8_t* w_[Weights];
    __m512i sums_[Rows][Weights];
    __m512i offsets_[Weights]; // 128 * the sum of each weight row so far
};

// Every row of A, four at a time, against the weight rows [j, j + Weights).
template <int Weights> PARLIX_VNNI void weightRows(const Int8GemmArguments& g, int j) {
    int i = 0;
    for (; i + 4 <= g.m; i += 4)
        Block<4, Weights>(g, i, j).run();
    switch (g.m - i) {
    case 3: Block<3, Weights>(g, i, j).run(); break;
    case 2: Block<2, Weights>(g, i, j).run(); break;
    case 1: Block<1, Weights>(g, i, j).run(); break;
    default: break;
    }
}

} // namespace

// Four weight rows at a time, so that they stay in the first-level cache while the rows of A pass.
PARLIX_VNNI void avx512VnniColumns(const Int8GemmArguments& g, int first, int last) {
    int j = first;
    for (; j + 4 <= last; j += 4)
        weightRows<4>(g, j);
    switch (last - j) {
    case 3: weightRows<3>(g, j); break;
    case 2: weightRows<2>(g, j); break;
    case 1: weightRows<1>(g, j); break;
    default: break;
    }
}

#undef PARLIX_VNNI

#else

void avx512VnniColumns(const Int8GemmArguments&, int, int) {}

#endif

} // namespace platform::accelerate::int8kernels
