#include "platform/accelerate/PanelGemmKernels.hpp"

#include "platform/accelerate/Float16.hpp"

#include <algorithm>
#include <cstddef>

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

namespace platform::accelerate::panelkernels {

#if defined(__x86_64__)
namespace {

#define PANEL_AVX2 __attribute__((target("avx2,fma,f16c")))
#define PANEL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))

// Rows of A a tile holds in its accumulators: with two vectors of weights a depth, 12 rows of
// 32 columns take 24 of the 32 registers, and 6 rows of 16 columns 12 of the 16 of AVX2 (the two
// weight vectors and the broadcast of x take three more).
constexpr int avx512Rows = 12;
constexpr int avx2Rows = 6;
constexpr int lineBytes = 64;

std::ptrdiff_t at(int row, int stride) { return static_cast<std::ptrdiff_t>(row) * stride; }

// Rows r[0..8) become columns.
PANEL_AVX2 inline void transpose8(__m256 (&r)[8]) {
    __m256 t[8], s[8];
    for (std::size_t i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (std::size_t i = 0; i < 2; ++i) {
        s[4 * i] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
        s[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
        s[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
        s[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x20);
        r[i + 4] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x31);
    }
}

// The eight weights of row `row` from depth p as floats; zeros past the panel's rows.
PANEL_AVX2 inline __m256 eight(const std::uint16_t* w, int ldw, PanelShape shape, int row, int p) {
    if (row >= shape.rows) return _mm256_setzero_ps();
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + at(row, ldw) + p)));
}

PANEL_AVX2 inline __m256 eight(const float* w, int ldw, PanelShape shape, int row, int p) {
    if (row >= shape.rows) return _mm256_setzero_ps();
    return _mm256_loadu_ps(w + at(row, ldw) + p);
}

inline float one(const std::uint16_t* w, int ldw, int row, int p) { return halfToFloat(w[at(row, ldw) + p]); }
inline float one(const float* w, int ldw, int row, int p) { return w[at(row, ldw) + p]; }

PANEL_AVX512 inline __m512 finished(__m512 sums, const float* bias, __mmask16 lanes, bool toHalf) {
    if (bias) sums = _mm512_add_ps(sums, _mm512_maskz_loadu_ps(lanes, bias));
    if (toHalf) sums = _mm512_cvtph_ps(_mm512_cvtps_ph(sums, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    return sums;
}

__mmask16 lanesOf(int columns) {
    return columns >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << std::max(columns, 0)) - 1);
}

PANEL_AVX2 inline __m256 finished(__m256 sums, const float* bias, __m256i lanes, bool toHalf) {
    if (bias) sums = _mm256_add_ps(sums, _mm256_maskload_ps(bias, lanes));
    if (toHalf) sums = _mm256_cvtph_ps(_mm256_cvtps_ph(sums, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    return sums;
}

// All ones in the first `columns` of eight lanes.
PANEL_AVX2 inline __m256i lanesOf8(int columns) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(columns), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Rows [row, row + R) of C by the block of 16 weight rows from j0.
template <int R> PANEL_AVX2 void tileAvx2(const PanelProduct& g, int row, int j0) {
    const int depth = g.shape.depth;
    const float* b = g.panel + at(j0, depth);
    const float* a = g.a + at(row, g.lda);
    __m256 sums[R][2];
    for (int r = 0; r < R; ++r)
        sums[r][0] = sums[r][1] = _mm256_setzero_ps();
    for (int p = 0; p < depth; ++p) {
        const __m256 b0 = _mm256_loadu_ps(b + at(p, 16));
        const __m256 b1 = _mm256_loadu_ps(b + at(p, 16) + 8);
        for (int r = 0; r < R; ++r) {
            const __m256 x = _mm256_set1_ps(a[at(r, g.lda) + p]);
            sums[r][0] = _mm256_fmadd_ps(x, b0, sums[r][0]);
            sums[r][1] = _mm256_fmadd_ps(x, b1, sums[r][1]);
        }
    }
    const int columns = std::min(16, g.shape.rows - j0);
    const __m256i low = lanesOf8(columns), high = lanesOf8(columns - 8);
    const float* bias = g.bias ? g.bias + j0 : nullptr;
    for (int r = 0; r < R; ++r) {
        float* c = g.c + at(row + r, g.ldc) + j0;
        const __m256 first = finished(sums[r][0], bias, low, g.toHalf);
        const __m256 second = finished(sums[r][1], bias ? bias + 8 : nullptr, high, g.toHalf);
        if (columns == 16) {
            _mm256_storeu_ps(c, first);
            _mm256_storeu_ps(c + 8, second);
        } else {
            _mm256_maskstore_ps(c, low, first);
            _mm256_maskstore_ps(c + 8, high, second);
        }
    }
}

// Rows [row, row + R) of C by the block of 32 weight rows from j0.
template <int R> PANEL_AVX512 void tileAvx512(const PanelProduct& g, int row, int j0) {
    const int depth = g.shape.depth;
    const float* b = g.panel + at(j0, depth);
    const float* a = g.a + at(row, g.lda);
    __m512 sums[R][2];
    for (int r = 0; r < R; ++r)
        sums[r][0] = sums[r][1] = _mm512_setzero_ps();
    for (int p = 0; p < depth; ++p) {
        const __m512 b0 = _mm512_loadu_ps(b + at(p, 32));
        const __m512 b1 = _mm512_loadu_ps(b + at(p, 32) + 16);
        for (int r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(a[at(r, g.lda) + p]);
            sums[r][0] = _mm512_fmadd_ps(x, b0, sums[r][0]);
            sums[r][1] = _mm512_fmadd_ps(x, b1, sums[r][1]);
        }
    }
    const int columns = std::min(32, g.shape.rows - j0);
    const __mmask16 low = lanesOf(columns), high = lanesOf(columns - 16);
    const float* bias = g.bias ? g.bias + j0 : nullptr;
    for (int r = 0; r < R; ++r) {
        float* c = g.c + at(row + r, g.ldc) + j0;
        _mm512_mask_storeu_ps(c, low, finished(sums[r][0], bias, low, g.toHalf));
        _mm512_mask_storeu_ps(c + 16, high, finished(sums[r][1], bias ? bias + 16 : nullptr, high, g.toHalf));
    }
}

// The rows left after the whole tiles: a tile of `count` < R rows.
template <int R, class Tiles> void lastRows(Tiles tiles, const PanelProduct& g, int row, int j0, int count) {
    if constexpr (R > 0) {
        if (count == R) return tiles.template run<R>(g, row, j0);
        lastRows<R - 1>(tiles, g, row, j0, count);
    }
}

// Rows of A in chunks of about 128 KiB, which stay in the core's own cache while every block of
// the panel passes them; in a chunk, blocks of weight rows outside and tiles of `Rows` rows
// inside, so that a block stays in the nearest cache while the chunk's rows pass it.
template <int Rows, int Width, class Tiles> void multiply(Tiles tiles, const PanelProduct& g) {
    constexpr int chunkFloats = 1 << 15;
    const int chunk = std::max(1, chunkFloats / std::max(g.shape.depth, 1) / Rows) * Rows;
    for (int start = 0; start < g.m; start += chunk) {
        const int end = std::min(g.m, start + chunk);
        for (int j0 = 0; j0 < g.shape.rows; j0 += Width) {
            int row = start;
            for (; row + Rows <= end; row += Rows)
                tiles.template run<Rows>(g, row, j0);
            lastRows<Rows - 1>(tiles, g, row, j0, end - row);
        }
    }
}

struct Avx2Tiles {
    template <int R> static void run(const PanelProduct& g, int row, int j0) { tileAvx2<R>(g, row, j0); }
};

struct Avx512Tiles {
    template <int R> static void run(const PanelProduct& g, int row, int j0) { tileAvx512<R>(g, row, j0); }
};

// Weight rows of halves or floats into blocks of `width`, eight rows by eight depths at a time.
template <class Weight> PANEL_AVX2 void packRows(const Weight* w, int ldw, PanelShape shape, int width, float* panel) {
    constexpr int perLine = lineBytes / static_cast<int>(sizeof(Weight));
    const int depth = shape.depth;
    const int vectorDepth = depth & ~7;
    for (int j0 = 0; j0 < shape.rows; j0 += width) {
        float* block = panel + at(j0, depth);
        for (int group = 0; group < width; group += 8) {
            const int first = j0 + group;
            for (int p = 0; p < vectorDepth; p += 8) {
                // The weights of the rows two groups on are asked for a cache line at a time while
                // these are packed: rows of a few kilobytes end before the processor's prefetcher
                // has learnt their streams, and the weights come from memory (5.8 GB/s without,
                // 8 GB/s with, on one core of this machine).
                if (p % perLine == 0) {
                    for (int t = first + 16; t < std::min(first + 24, shape.rows); ++t)
                        _mm_prefetch(reinterpret_cast<const char*>(w + at(t, ldw) + p), _MM_HINT_T0);
                }
                __m256 rows[8];
                for (int t = 0; t < 8; ++t)
                    rows[t] = eight(w, ldw, shape, first + t, p);
                transpose8(rows);
                for (int q = 0; q < 8; ++q)
                    _mm256_storeu_ps(block + at(p + q, width) + group, rows[q]);
            }
            for (int p = vectorDepth; p < depth; ++p) {
                for (int t = 0; t < 8; ++t)
                    block[at(p, width) + group + t] = first + t < shape.rows ? one(w, ldw, first + t, p) : 0.0f;
            }
        }
    }
}

} // namespace

PANEL_AVX2 void packHalvesAvx2(const std::uint16_t* w, int ldw, PanelShape shape, int width, float* panel) {
    packRows(w, ldw, shape, width, panel);
}

PANEL_AVX2 void packFloatsAvx2(const float* w, int ldw, PanelShape shape, int width, float* panel) {
    packRows(w, ldw, shape, width, panel);
}

void multiplyAvx2(const PanelProduct& product) { multiply<avx2Rows, 16>(Avx2Tiles{}, product); }

void multiplyAvx512(const PanelProduct& product) { multiply<avx512Rows, 32>(Avx512Tiles{}, product); }

#undef PANEL_AVX2
#undef PANEL_AVX512

#endif

} // namespace platform::accelerate::panelkernels

#if defined(__x86_64__)
#pragma GCC diagnostic pop
#endif
