#include "platform/accelerate/QuantizedGemmKernels.hpp"

#include <array>
#include <cstdint>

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

namespace platform::accelerate::quantizedkernels {

#if defined(__x86_64__)
// Apart from the other kernel set, with which a unity build shares its file.
namespace sixteenLanes {
namespace {

#define QUANTIZED_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma")))
#define QUANTIZED_VBMI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx2,fma")))

template <int R, int J> QUANTIZED_AVX512 inline void clear(__m512 (&sums)[R][J]) {
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < J; ++j)
            sums[r][j] = _mm512_setzero_ps();
}

template <int R, int J>
QUANTIZED_AVX512 inline void store(const QuantizedGemmArguments& g, int row, int column, const __m512 (&sums)[R][J]) {
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < J; ++j)
            g.c[static_cast<std::ptrdiff_t>(row + r) * g.ldc + column + j] = _mm512_reduce_add_ps(sums[r][j]);
}

inline void prefetch(const std::uint8_t* at) { _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T0); }

// 8-bit integer codes, sixteen a register: widened and converted, each block's sums of
// x · (code − offset) scaled once.
template <WeightCode Code> QUANTIZED_AVX512 inline __m512 byteCodes(const std::uint8_t* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm512_cvtepi32_ps(Code == WeightCode::int8 ? _mm512_cvtepi8_epi32(bytes) : _mm512_cvtepu8_epi32(bytes));
}

template <WeightCode Code, int R, int J>
QUANTIZED_AVX512 void byteTile(const QuantizedGemmArguments& g, int row, int column) {
    const TileRows<R, J> rows(g, row, column);
    const auto& a = rows.a;
    const auto& w = rows.w;
    const auto ahead = prefetchAhead(g, column, J);
    const int blocks = g.k / g.block;
    __m512 sums[R][J];
    clear(sums);
    for (int b = 0; b < blocks; ++b) {
        __m512 blockSums[R][J];
        clear(blockSums);
        __m512 offsets[J];
        for (int j = 0; j < J; ++j)
            offsets[j] =
                _mm512_set1_ps(g.offsets ? g.offsets[static_cast<std::ptrdiff_t>(column + j) * blocks + b] : 0);
        const int end = (b + 1) * g.block;
        for (int p = b * g.block; p < end; p += 16) {
            if (p % 64 == 0)
                for (int j = 0; j < J; ++j)
                    prefetch(w[j] + p + ahead);
            __m512 x[R];
            for (int r = 0; r < R; ++r)
                x[r] = _mm512_loadu_ps(a[r] + p);
            for (int j = 0; j < J; ++j) {
                __m512 v = byteCodes<Code>(w[j] + p);
                if (g.offsets) v = _mm512_sub_ps(v, offsets[j]);
                for (int r = 0; r < R; ++r)
                    blockSums[r][j] = _mm512_fmadd_ps(x[r], v, blockSums[r][j]);
            }
        }
        for (int j = 0; j < J; ++j) {
            const __m512 scale = _mm512_set1_ps(g.scales[static_cast<std::ptrdiff_t>(column + j) * blocks + b]);
            for (int r = 0; r < R; ++r)
                sums[r][j] = _mm512_fmadd_ps(blockSums[r][j], scale, sums[r][j]);
        }
    }
    store(g, row, column, sums);
}

// 4-bit codes, 32 a step: sixteen bytes widened to a lane each, the low nibbles and then the high
// ones looked up in the block's sixteen weights held in a register (a permute reads the low four
// bits of each lane). A comes with each 32 columns reordered even ones first.
template <WeightCode Code>
QUANTIZED_AVX512 inline __m512 nibbleWeights(const QuantizedGemmArguments& g, std::ptrdiff_t cell) {
    if constexpr (Code == WeightCode::index4) {
        return _mm512_loadu_ps(g.tables + cell * 16);
    } else {
        // Lane n: the code whose four bits are n.
        const __m512 codes = Code == WeightCode::int4
                                 ? _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1)
                                 : _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m512 scale = _mm512_set1_ps(g.scales[cell]);
        if (!g.offsets) return _mm512_mul_ps(codes, scale);
        return _mm512_mul_ps(_mm512_sub_ps(codes, _mm512_set1_ps(g.offsets[cell])), scale);
    }
}

template <WeightCode Code, int R, int J>
QUANTIZED_AVX512 void nibbleTile(const QuantizedGemmArguments& g, int row, int column) {
    const TileRows<R, J> rows(g, row, column);
    const auto& a = rows.a;
    const auto& w = rows.w;
    const auto ahead = prefetchAhead(g, column, J);
    const int blocks = g.k / g.block;
    __m512 sums[R][J];
    clear(sums);
    for (int b = 0; b < blocks; ++b) {
        __m512 weights[J];
        for (int j = 0; j < J; ++j)
            weights[j] = nibbleWeights<Code>(g, static_cast<std::ptrdiff_t>(column + j) * blocks + b);
        const int end = (b + 1) * g.block;
        for (int p = b * g.block; p < end; p += 32) {
            if (p % 128 == 0)
                for (int j = 0; j < J; ++j)
                    prefetch(w[j] + p / 2 + ahead);
            __m512 even[R], odd[R];
            for (int r = 0; r < R; ++r) {
                even[r] = _mm512_loadu_ps(a[r] + p);
                odd[r] = _mm512_loadu_ps(a[r] + p + 16);
            }
            for (int j = 0; j < J; ++j) {
                const __m512i lanes =
                    _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[j] + p / 2)));
                const __m512 low = _mm512_permutexvar_ps(lanes, weights[j]);
                const __m512 high = _mm512_permutexvar_ps(_mm512_srli_epi32(lanes, 4), weights[j]);
                for (int r = 0; r < R; ++r)
                    sums[r][j] = _mm512_fmadd_ps(odd[r], high, _mm512_fmadd_ps(even[r], low, sums[r][j]));
            }
        }
    }
    store(g, row, column, sums);
}

template <WeightCode Code, int R, int J>
QUANTIZED_AVX512 void tile(const QuantizedGemmArguments& g, int row, int column) {
    if constexpr (isNibble(Code)) {
        nibbleTile<Code, R, J>(g, row, column);
    } else {
        byteTile<Code, R, J>(g, row, column);
    }
}

// Columns in tiles of J, the last few one at a time.
template <WeightCode Code, int R, int J> QUANTIZED_AVX512 void rowGroup(const QuantizedGemmArguments& g, int row) {
    int column = 0;
    for (; column + J <= g.n; column += J)
        tile<Code, R, J>(g, row, column);
    for (; column < g.n; ++column)
        tile<Code, R, 1>(g, row, column);
}

// Groups of four rows; the one to three left over in a group of their own, with more weight rows
// a tile so that each row of A loaded serves several.
template <WeightCode Code> QUANTIZED_AVX512 void rowsAndColumns(const QuantizedGemmArguments& g) {
    int row = 0;
    for (; row + 4 <= g.m; row += 4)
        rowGroup<Code, 4, 2>(g, row);
    switch (g.m - row) {
    case 3: return rowGroup<Code, 3, 2>(g, row);
    case 2: return rowGroup<Code, 2, 4>(g, row);
    case 1: return rowGroup<Code, 1, 8>(g, row);
    default: return;
    }
}

// Each 32 columns, the even ones first: the order nibbleTile decodes codes in.
constexpr std::array<int, 32> pairedColumns = [] {
    std::array<int, 32> from{};
    for (std::size_t q = 0; q < 16; ++q) {
        from[q] = static_cast<int>(2 * q);
        from[q + 16] = static_cast<int>(2 * q + 1);
    }
    return from;
}();

template <WeightCode Code> void nibbleProduct(const QuantizedGemmArguments& g) {
    const auto reordered = reorderedRows(g, pairedColumns);
    auto paired = g;
    paired.a = reordered.data();
    paired.lda = g.k;
    rowsAndColumns<Code>(paired);
}

// 8-bit palettes, 64 codes a step. The 256 entries of a table lie in 16 registers as four byte
// planes (planes[q][h]: byte q of entries 64h to 64h + 63); two-register byte permutes pick each
// code's bytes from the low and the high half of every plane, bit 7 of the code chooses, and
// interleaving the four planes gives the floats back. Each 128-bit lane l of float vector t then
// holds codes 16l + 4t to 16l + 4t + 3 of the step, so A comes with each 64 columns reordered so.
struct BytePlanes {
    __m512i planes[4][4];
};

QUANTIZED_VBMI inline BytePlanes bytePlanes(const float* table) {
    // Byte i of each plane register comes from byte 4 (i mod 32) + q of a pair of the table's lines.
    alignas(64) static constexpr std::array<std::uint8_t, 64> picks = [] {
        std::array<std::uint8_t, 64> p{};
        for (std::size_t i = 0; i < p.size(); ++i)
            p[i] = static_cast<std::uint8_t>(4 * (i % 32));
        return p;
    }();
    __m512i lines[16];
    for (std::size_t l = 0; l < 16; ++l)
        lines[l] = _mm512_loadu_si512(table + 16 * l);
    const __m512i first = _mm512_load_si512(picks.data());
    BytePlanes t;
    for (int q = 0; q < 4; ++q) {
        const __m512i pick = _mm512_add_epi8(first, _mm512_set1_epi8(static_cast<char>(q)));
        for (std::size_t h = 0; h < 4; ++h) {
            const __m512i low = _mm512_permutex2var_epi8(lines[4 * h], pick, lines[4 * h + 1]);
            const __m512i high = _mm512_permutex2var_epi8(lines[4 * h + 2], pick, lines[4 * h + 3]);
            t.planes[q][h] = _mm512_mask_blend_epi8(0xFFFFFFFF00000000ull, low, high);
        }
    }
    return t;
}

QUANTIZED_VBMI inline void lookUp(const BytePlanes& t, __m512i codes, __m512 (&weights)[4]) {
    const __mmask64 upper = _mm512_movepi8_mask(codes);
    __m512i bytes[4];
    for (int q = 0; q < 4; ++q)
        bytes[q] = _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(t.planes[q][0], codes, t.planes[q][1]),
                                          _mm512_permutex2var_epi8(t.planes[q][2], codes, t.planes[q][3]));
    const __m512i low01 = _mm512_unpacklo_epi8(bytes[0], bytes[1]), high01 = _mm512_unpackhi_epi8(bytes[0], bytes[1]);
    const __m512i low23 = _mm512_unpacklo_epi8(bytes[2], bytes[3]), high23 = _mm512_unpackhi_epi8(bytes[2], bytes[3]);
    weights[0] = _mm512_castsi512_ps(_mm512_unpacklo_epi16(low01, low23));
    weights[1] = _mm512_castsi512_ps(_mm512_unpackhi_epi16(low01, low23));
    weights[2] = _mm512_castsi512_ps(_mm512_unpacklo_epi16(high01, high23));
    weights[3] = _mm512_castsi512_ps(_mm512_unpackhi_epi16(high01, high23));
}

constexpr std::array<int, 64> planeColumns = [] {
    std::array<int, 64> from{};
    for (std::size_t t = 0; t < 4; ++t)
        for (std::size_t l = 0; l < 4; ++l)
            for (std::size_t s = 0; s < 4; ++s)
                from[16 * t + 4 * l + s] = static_cast<int>(16 * l + 4 * t + s);
    return from;
}();

// Rows [row, row + R) of A against weight row `column`, two sums a row.
template <int R> QUANTIZED_VBMI void paletteRow(const QuantizedGemmArguments& g, int row, int column) {
    const TileRows<R, 1> rows(g, row, column);
    const auto& a = rows.a;
    const std::uint8_t* w = rows.w[0];
    const auto ahead = prefetchAhead(g, column, 1);
    const int blocks = g.k / g.block;
    __m512 sums[R][2];
    clear(sums);
    for (int b = 0; b < blocks; ++b) {
        const auto planes = bytePlanes(g.tables + (static_cast<std::ptrdiff_t>(column) * blocks + b) * 256);
        const int end = (b + 1) * g.block;
        for (int p = b * g.block; p < end; p += 64) {
            prefetch(w + p + ahead);
            __m512 weights[4];
            lookUp(planes, _mm512_loadu_si512(w + p), weights);
            for (int r = 0; r < R; ++r) {
                for (int t = 0; t < 4; ++t)
                    sums[r][t % 2] = _mm512_fmadd_ps(_mm512_loadu_ps(a[r] + p + 16 * t), weights[t], sums[r][t % 2]);
            }
        }
    }
    for (int r = 0; r < R; ++r)
        g.c[static_cast<std::ptrdiff_t>(row + r) * g.ldc + column] =
            _mm512_reduce_add_ps(_mm512_add_ps(sums[r][0], sums[r][1]));
}

QUANTIZED_VBMI void paletteProduct(const QuantizedGemmArguments& g) {
    const auto reordered = reorderedRows(g, planeColumns);
    auto planar = g;
    planar.a = reordered.data();
    planar.lda = g.k;
    int row = 0;
    for (; row + 2 <= g.m; row += 2)
        for (int column = 0; column < g.n; ++column)
            paletteRow<2>(planar, row, column);
    if (row < g.m)
        for (int column = 0; column < g.n; ++column)
            paletteRow<1>(planar, row, column);
}

// Expansion into float32 rows, with the lookups of the products.
template <WeightCode Code>
QUANTIZED_AVX512 void expandBytes(const QuantizedGemmArguments& g, float* out, std::ptrdiff_t ldo) {
    eachBlock(g, out, ldo,
              [&](const std::uint8_t* row, float* into, std::ptrdiff_t cell, int first, int end) QUANTIZED_AVX512 {
                  const __m512 scale = _mm512_set1_ps(g.scales[cell]);
                  const __m512 offset = _mm512_set1_ps(g.offsets ? g.offsets[cell] : 0.0f);
                  for (int p = first; p < end; p += 16)
                      _mm512_storeu_ps(into + p, _mm512_mul_ps(_mm512_sub_ps(byteCodes<Code>(row + p), offset), scale));
              });
}

template <WeightCode Code>
QUANTIZED_AVX512 void expandNibbles(const QuantizedGemmArguments& g, float* out, std::ptrdiff_t ldo) {
    // Column 2i of a step is the low nibble of byte i, column 2i + 1 the high one.
    const __m512i firstHalf = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i secondHalf = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    eachBlock(g, out, ldo,
              [&](const std::uint8_t* row, float* into, std::ptrdiff_t cell, int first, int end) QUANTIZED_AVX512 {
                  const __m512 weights = nibbleWeights<Code>(g, cell);
                  for (int p = first; p < end; p += 32) {
                      const __m512i lanes =
                          _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + p / 2)));
                      const __m512 low = _mm512_permutexvar_ps(lanes, weights);
                      const __m512 high = _mm512_permutexvar_ps(_mm512_srli_epi32(lanes, 4), weights);
                      _mm512_storeu_ps(into + p, _mm512_permutex2var_ps(low, firstHalf, high));
                      _mm512_storeu_ps(into + p + 16, _mm512_permutex2var_ps(low, secondHalf, high));
                  }
              });
}

QUANTIZED_VBMI void expandPalette(const QuantizedGemmArguments& g, float* out, std::ptrdiff_t ldo) {
    eachBlock(g, out, ldo,
              [&](const std::uint8_t* row, float* into, std::ptrdiff_t cell, int first, int end) QUANTIZED_VBMI {
                  const auto planes = bytePlanes(g.tables + cell * 256);
                  for (int p = first; p < end; p += 64) {
                      __m512 v[4];
                      lookUp(planes, _mm512_loadu_si512(row + p), v);
                      // Lane l of vector t holds columns 16l + 4t to 16l + 4t + 3: a transpose of
                      // the 128-bit lanes puts them in order.
                      const __m512 t0 = _mm512_shuffle_f32x4(v[0], v[1], 0x44);
                      const __m512 t1 = _mm512_shuffle_f32x4(v[0], v[1], 0xEE);
                      const __m512 t2 = _mm512_shuffle_f32x4(v[2], v[3], 0x44);
                      const __m512 t3 = _mm512_shuffle_f32x4(v[2], v[3], 0xEE);
                      _mm512_storeu_ps(into + p, _mm512_shuffle_f32x4(t0, t2, 0x88));
                      _mm512_storeu_ps(into + p + 16, _mm512_shuffle_f32x4(t0, t2, 0xDD));
                      _mm512_storeu_ps(into + p + 32, _mm512_shuffle_f32x4(t1, t3, 0x88));
                      _mm512_storeu_ps(into + p + 48, _mm512_shuffle_f32x4(t1, t3, 0xDD));
                  }
              });
}

#undef QUANTIZED_VBMI
#undef QUANTIZED_AVX512

} // namespace
} // namespace sixteenLanes

void avx512Product(const QuantizedGemmArguments& g, bool vbmi) {
    switch (g.code) {
    case WeightCode::int8:
        if (g.block % 16 == 0) return sixteenLanes::rowsAndColumns<WeightCode::int8>(g);
        break;
    case WeightCode::uint8:
        if (g.block % 16 == 0) return sixteenLanes::rowsAndColumns<WeightCode::uint8>(g);
        break;
    case WeightCode::int4:
        if (g.block % 32 == 0) return sixteenLanes::nibbleProduct<WeightCode::int4>(g);
        break;
    case WeightCode::uint4:
        if (g.block % 32 == 0) return sixteenLanes::nibbleProduct<WeightCode::uint4>(g);
        break;
    case WeightCode::index4:
        if (g.block % 32 == 0) return sixteenLanes::nibbleProduct<WeightCode::index4>(g);
        break;
    case WeightCode::index8:
        if (vbmi && g.block % 64 == 0) return sixteenLanes::paletteProduct(g);
        break;
    }
    avx2Product(g);
}

void avx512Expansion(const QuantizedGemmArguments& g, bool vbmi, float* out, std::ptrdiff_t ldo) {
    switch (g.code) {
    case WeightCode::int8:
        if (g.block % 16 == 0) return sixteenLanes::expandBytes<WeightCode::int8>(g, out, ldo);
        break;
    case WeightCode::uint8:
        if (g.block % 16 == 0) return sixteenLanes::expandBytes<WeightCode::uint8>(g, out, ldo);
        break;
    case WeightCode::int4:
        if (g.block % 32 == 0) return sixteenLanes::expandNibbles<WeightCode::int4>(g, out, ldo);
        break;
    case WeightCode::uint4:
        if (g.block % 32 == 0) return sixteenLanes::expandNibbles<WeightCode::uint4>(g, out, ldo);
        break;
    case WeightCode::index4:
        if (g.block % 32 == 0) return sixteenLanes::expandNibbles<WeightCode::index4>(g, out, ldo);
        break;
    case WeightCode::index8:
        if (vbmi && g.block % 64 == 0) return sixteenLanes::expandPalette(g, out, ldo);
        break;
    }
    avx2Expansion(g, out, ldo);
}

#else

void avx512Product(const QuantizedGemmArguments& g, bool) { avx2Product(g); }

void avx512Expansion(const QuantizedGemmArguments& g, bool, float* out, std::ptrdiff_t ldo) {
    avx2Expansion(g, out, ldo);
}

#endif

} // namespace platform::accelerate::quantizedkernels

#if defined(__x86_64__)
#pragma GCC diagnostic pop
#endif
