#include "platform/accelerate/LaneSums.hpp"
#include "platform/accelerate/QuantizedGemmKernels.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::accelerate::quantizedkernels {

#if defined(__x86_64__)
// Apart from the other kernel set, with which a unity build shares its file.
namespace eightLanes {
namespace {

#define QUANTIZED_AVX2 __attribute__((target("avx2,fma")))

// Columns [p, p + 8) of a row of codes start a cache line of the weights: where the kernels ask
// for the next tile's line.
template <WeightCode Code> constexpr bool startsLine(int p) { return (isNibble(Code) ? p / 2 : p) % 64 == 0; }

// The eight codes of columns [p, p + 8) of a row, as 32-bit lanes (index4: the nibble in the
// low bits, the bits above it left as they are).
template <WeightCode Code> QUANTIZED_AVX2 inline __m256i codes(const std::uint8_t* row, int p) {
    if constexpr (Code == WeightCode::int8) {
        return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + p)));
    } else if constexpr (Code == WeightCode::uint8 || Code == WeightCode::index8) {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + p)));
    } else {
        // Four bytes in every lane, each lane's own nibble brought to its place.
        std::int32_t packed;
        std::memcpy(&packed, row + p / 2, sizeof packed);
        const __m256i word = _mm256_set1_epi32(packed);
        if constexpr (Code == WeightCode::int4) {
            // To the top, then back with the sign: two's complement nibbles.
            return _mm256_srai_epi32(_mm256_sllv_epi32(word, _mm256_setr_epi32(28, 24, 20, 16, 12, 8, 4, 0)), 28);
        } else {
            const __m256i low = _mm256_srlv_epi32(word, _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28));
            if constexpr (Code == WeightCode::uint4) return _mm256_and_si256(low, _mm256_set1_epi32(15));
            return low;
        }
    }
}

// The sixteen 4-bit codes of columns [p, p + 16) as two vectors: the even columns, then the odd
// ones (each byte widened to a lane holds one of each).
template <WeightCode Code>
QUANTIZED_AVX2 inline void nibblePairs(const std::uint8_t* row, int p, __m256i& even, __m256i& odd) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + p / 2));
    if constexpr (Code == WeightCode::int4) {
        const __m256i lanes = _mm256_cvtepi8_epi32(bytes);
        even = _mm256_srai_epi32(_mm256_slli_epi32(lanes, 28), 28);
        odd = _mm256_srai_epi32(lanes, 4);
    } else {
        const __m256i lanes = _mm256_cvtepu8_epi32(bytes);
        even = _mm256_and_si256(lanes, _mm256_set1_epi32(15));
        odd = _mm256_srli_epi32(lanes, 4);
    }
}

// Integer codes: each block's sum of x · (code − offset) is gathered in `blockSums`, then scaled
// into `sums` once a block, so a code costs its conversion and one multiply-add per row of A.
// With `Paired` (4-bit codes, blocks of a multiple of 16 columns) A comes with each 16 columns
// reordered even ones first, as nibblePairs gives the codes.
template <WeightCode Code, int R, int J, bool Paired = false>
QUANTIZED_AVX2 void affineTile(const QuantizedGemmArguments& g, int row, int column) {
    __m256 sums[R][J];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < J; ++j)
            sums[r][j] = _mm256_setzero_ps();
    const TileRows<R, J> rows(g, row, column);
    const auto& a = rows.a;
    const auto& w = rows.w;
    const auto ahead = prefetchAhead(g, column, J);
    const int blocks = g.k / g.block;
    for (int b = 0; b < blocks; ++b) {
        __m256 blockSums[R][J];
        for (int r = 0; r < R; ++r)
            for (int j = 0; j < J; ++j)
                blockSums[r][j] = _mm256_setzero_ps();
        __m256 offsets[J];
        for (int j = 0; j < J; ++j)
            offsets[j] =
                _mm256_set1_ps(g.offsets ? g.offsets[static_cast<std::ptrdiff_t>(column + j) * blocks + b] : 0);
        const int end = (b + 1) * g.block;
        if constexpr (Paired) {
            for (int p = b * g.block; p < end; p += 16) {
                if (startsLine<Code>(p))
                    for (int j = 0; j < J; ++j)
                        _mm_prefetch(reinterpret_cast<const char*>(w[j] + p / 2 + ahead), _MM_HINT_T0);
                __m256 xEven[R], xOdd[R];
                for (int r = 0; r < R; ++r) {
                    xEven[r] = _mm256_loadu_ps(a[r] + p);
                    xOdd[r] = _mm256_loadu_ps(a[r] + p + 8);
                }
                for (int j = 0; j < J; ++j) {
                    __m256i even, odd;
                    nibblePairs<Code>(w[j], p, even, odd);
                    __m256 e = _mm256_cvtepi32_ps(even), o = _mm256_cvtepi32_ps(odd);
                    if (g.offsets) {
                        e = _mm256_sub_ps(e, offsets[j]);
                        o = _mm256_sub_ps(o, offsets[j]);
                    }
                    for (int r = 0; r < R; ++r)
                        blockSums[r][j] = _mm256_fmadd_ps(xOdd[r], o, _mm256_fmadd_ps(xEven[r], e, blockSums[r][j]));
                }
            }
        } else {
            for (int p = b * g.block; p < end; p += 8) {
                if (startsLine<Code>(p))
                    for (int j = 0; j < J; ++j)
                        _mm_prefetch(reinterpret_cast<const char*>(w[j] + (isNibble(Code) ? p / 2 : p) + ahead),
                                     _MM_HINT_T0);
                __m256 x[R];
                for (int r = 0; r < R; ++r)
                    x[r] = _mm256_loadu_ps(a[r] + p);
                for (int j = 0; j < J; ++j) {
                    __m256 v = _mm256_cvtepi32_ps(codes<Code>(w[j], p));
                    if (g.offsets) v = _mm256_sub_ps(v, offsets[j]);
                    for (int r = 0; r < R; ++r)
                        blockSums[r][j] = _mm256_fmadd_ps(x[r], v, blockSums[r][j]);
                }
            }
        }
        for (int j = 0; j < J; ++j) {
            const __m256 scale = _mm256_set1_ps(g.scales[static_cast<std::ptrdiff_t>(column + j) * blocks + b]);
            for (int r = 0; r < R; ++r)
                sums[r][j] = _mm256_fmadd_ps(blockSums[r][j], scale, sums[r][j]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < J; ++j)
            g.c[static_cast<std::ptrdiff_t>(row + r) * g.ldc + column + j] = sumOfLanes(sums[r][j]);
}

// The table entries the eight codes of columns [p, p + 8) name: sixteen entries held in two
// registers, or 256 read one by one (on some processors a gather of eight costs several times
// eight loads).
template <WeightCode Code>
QUANTIZED_AVX2 inline __m256 lookUp(const float* table, __m256 low, __m256 high, const std::uint8_t* row, int p) {
    if constexpr (Code == WeightCode::index4) {
        const __m256i c = codes<Code>(row, p);
        // Each permute reads the low three bits; bit 3, moved to the sign, picks the half.
        return _mm256_blendv_ps(_mm256_permutevar8x32_ps(low, c), _mm256_permutevar8x32_ps(high, c),
                                _mm256_castsi256_ps(_mm256_slli_epi32(c, 28)));
    } else {
        const std::uint8_t* c = row + p;
        return _mm256_setr_ps(table[c[0]], table[c[1]], table[c[2]], table[c[3]], table[c[4]], table[c[5]], table[c[6]],
                              table[c[7]]);
    }
}

// Index codes: each code looked up in its block's table in registers.
template <WeightCode Code, int R, int J>
QUANTIZED_AVX2 void paletteTile(const QuantizedGemmArguments& g, int row, int column) {
    constexpr int entries = Code == WeightCode::index4 ? 16 : 256;
    __m256 sums[R][J];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < J; ++j)
            sums[r][j] = _mm256_setzero_ps();
    const TileRows<R, J> rows(g, row, column);
    const auto& a = rows.a;
    const auto& w = rows.w;
    const auto ahead = prefetchAhead(g, column, J);
    const int blocks = g.k / g.block;
    for (int b = 0; b < blocks; ++b) {
        const float* tables[J];
        __m256 low[J], high[J];
        for (int j = 0; j < J; ++j) {
            tables[j] = g.tables + (static_cast<std::ptrdiff_t>(column + j) * blocks + b) * entries;
            low[j] = Code == WeightCode::index4 ? _mm256_loadu_ps(tables[j]) : _mm256_setzero_ps();
            high[j] = Code == WeightCode::index4 ? _mm256_loadu_ps(tables[j] + 8) : _mm256_setzero_ps();
        }
        const int end = (b + 1) * g.block;
        for (int p = b * g.block; p < end; p += 8) {
            if (startsLine<Code>(p))
                for (int j = 0; j < J; ++j)
                    _mm_prefetch(reinterpret_cast<const char*>(w[j] + (isNibble(Code) ? p / 2 : p) + ahead),
                                 _MM_HINT_T0);
            __m256 x[R];
            for (int r = 0; r < R; ++r)
                x[r] = _mm256_loadu_ps(a[r] + p);
            for (int j = 0; j < J; ++j) {
                const __m256 v = lookUp<Code>(tables[j], low[j], high[j], w[j], p);
                for (int r = 0; r < R; ++r)
                    sums[r][j] = _mm256_fmadd_ps(x[r], v, sums[r][j]);
            }
        }
    }
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < J; ++j)
            g.c[static_cast<std::ptrdiff_t>(row + r) * g.ldc + column + j] = sumOfLanes(sums[r][j]);
}

template <WeightCode Code, int R, int J, bool Paired>
QUANTIZED_AVX2 void tile(const QuantizedGemmArguments& g, int row, int column) {
    if constexpr (isPalette(Code)) {
        paletteTile<Code, R, J>(g, row, column);
    } else {
        affineTile<Code, R, J, Paired>(g, row, column);
    }
}

// Columns in tiles of J, the last few one at a time.
template <WeightCode Code, int R, int J, bool Paired>
QUANTIZED_AVX2 void rowGroup(const QuantizedGemmArguments& g, int row) {
    int column = 0;
    for (; column + J <= g.n; column += J)
        tile<Code, R, J, Paired>(g, row, column);
    for (; column < g.n; ++column)
        tile<Code, R, 1, Paired>(g, row, column);
}

// Groups of four rows; the one to three left over in a group of their own. R · J accumulators
// (twice that for integer codes) fit the sixteen vector registers.
template <WeightCode Code, bool Paired = false> QUANTIZED_AVX2 void product(const QuantizedGemmArguments& g) {
    int row = 0;
    for (; row + 4 <= g.m; row += 4)
        rowGroup<Code, 4, 1, Paired>(g, row);
    switch (g.m - row) {
    case 3: return rowGroup<Code, 3, 1, Paired>(g, row);
    case 2: return rowGroup<Code, 2, 2, Paired>(g, row);
    case 1: return rowGroup<Code, 1, 4, Paired>(g, row);
    default: return;
    }
}

// Each 16 columns, the even ones first: the order nibblePairs decodes codes in.
constexpr std::array<int, 16> pairedColumns = {0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15};

// 4-bit integer codes in blocks of a multiple of 16 columns: A reordered once for the call so
// that a byte of codes widens to one lane for two columns.
template <WeightCode Code> void nibbleProduct(const QuantizedGemmArguments& g) {
    if (g.block % 16 != 0) return product<Code>(g);
    const auto reordered = reorderedRows(g, pairedColumns);
    auto paired = g;
    paired.a = reordered.data();
    paired.lda = g.k;
    product<Code, true>(paired);
}

#undef QUANTIZED_AVX2

} // namespace
} // namespace eightLanes

void avx2Product(const QuantizedGemmArguments& g) {
    switch (g.code) {
    case WeightCode::int8: return eightLanes::product<WeightCode::int8>(g);
    case WeightCode::uint8: return eightLanes::product<WeightCode::uint8>(g);
    case WeightCode::int4: return eightLanes::nibbleProduct<WeightCode::int4>(g);
    case WeightCode::uint4: return eightLanes::nibbleProduct<WeightCode::uint4>(g);
    case WeightCode::index4: return eightLanes::product<WeightCode::index4>(g);
    case WeightCode::index8: return eightLanes::product<WeightCode::index8>(g);
    }
}

#else

void avx2Product(const QuantizedGemmArguments&) {}

#endif

} // namespace platform::accelerate::quantizedkernels
