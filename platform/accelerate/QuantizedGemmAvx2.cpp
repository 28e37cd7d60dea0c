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
        // The eight codes read at once, each entry loaded into its lane.
        std::uint64_t c;
        std::memcpy(&c, row + p, sizeof c);
        const auto four = [table](std::uint64_t bytes) QUANTIZED_AVX2 {
            __m128 v = _mm_load_ss(table + (bytes & 255));
            v = _mm_insert_ps(v, _mm_load_ss(table + (bytes >> 8 & 255)), 0x10);
            v = _mm_insert_ps(v, _mm_load_ss(table + (bytes >> 16 & 255)), 0x20);
            return _mm_insert_ps(v, _mm_load_ss(table + (bytes >> 24 & 255)), 0x30);
        };
        return _mm256_set_m128(four(c >> 32), four(c));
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

// Sixteen float32 values as four byte planes (plane q: byte q of each value), each repeated in
// both 128-bit lanes, so that a byte shuffle looks up 32 four-bit codes at once in each plane.
struct NibblePlanes {
    __m256i planes[4];
};

QUANTIZED_AVX2 inline NibblePlanes nibblePlanes(const float* values) {
    // Dword q of each quarter: byte q of its four values.
    const __m128i pick = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    __m128i quarters[4];
    for (std::ptrdiff_t i = 0; i < 4; ++i)
        quarters[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * i)), pick);
    const __m128i low01 = _mm_unpacklo_epi32(quarters[0], quarters[1]);
    const __m128i low23 = _mm_unpacklo_epi32(quarters[2], quarters[3]);
    const __m128i high01 = _mm_unpackhi_epi32(quarters[0], quarters[1]);
    const __m128i high23 = _mm_unpackhi_epi32(quarters[2], quarters[3]);
    return {{_mm256_broadcastsi128_si256(_mm_unpacklo_epi64(low01, low23)),
             _mm256_broadcastsi128_si256(_mm_unpackhi_epi64(low01, low23)),
             _mm256_broadcastsi128_si256(_mm_unpacklo_epi64(high01, high23)),
             _mm256_broadcastsi128_si256(_mm_unpackhi_epi64(high01, high23))}};
}

// The values the 32 codes (one a byte, 0 to 15) of `codes` name: vector t holds, in each lane,
// the values of the lane's bytes 4t to 4t + 3.
QUANTIZED_AVX2 inline void lookUpNibbles(const NibblePlanes& t, __m256i codes, __m256 (&values)[4]) {
    __m256i bytes[4];
    for (int q = 0; q < 4; ++q)
        bytes[q] = _mm256_shuffle_epi8(t.planes[q], codes);
    const __m256i low01 = _mm256_unpacklo_epi8(bytes[0], bytes[1]), high01 = _mm256_unpackhi_epi8(bytes[0], bytes[1]);
    const __m256i low23 = _mm256_unpacklo_epi8(bytes[2], bytes[3]), high23 = _mm256_unpackhi_epi8(bytes[2], bytes[3]);
    values[0] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(low01, low23));
    values[1] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(low01, low23));
    values[2] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(high01, high23));
    values[3] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(high01, high23));
}

// The 64 codes of columns [p, p + 64) of a row of nibbles, one a byte: those of the even
// columns in `even`, of the odd ones in `odd` (in each, the low lane holds columns [p, p + 32)).
QUANTIZED_AVX2 inline void nibbleBytes(const std::uint8_t* row, int p, __m256i& even, __m256i& odd) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + p / 2));
    const __m256i mask = _mm256_set1_epi8(15);
    even = _mm256_and_si256(bytes, mask);
    odd = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), mask);
}

// 16-entry palettes in blocks of a multiple of 64 columns, 64 codes a step, each looked up in
// the block's table by byte shuffles. A comes with each 64 columns reordered as nibbleBytes and
// lookUpNibbles give the values. `C` sums a product so that the multiply-adds do not wait on one
// another.
template <int R, int J, int C> QUANTIZED_AVX2 void lookupTile(const QuantizedGemmArguments& g, int row, int column) {
    __m256 sums[R][J][C];
    for (auto& r : sums)
        for (auto& j : r)
            for (auto& c : j)
                c = _mm256_setzero_ps();
    const TileRows<R, J> rows(g, row, column);
    const auto& a = rows.a;
    const auto& w = rows.w;
    const auto ahead = prefetchAhead(g, column, J);
    const int blocks = g.k / g.block;
    for (int b = 0; b < blocks; ++b) {
        NibblePlanes tables[J];
        for (int j = 0; j < J; ++j)
            tables[j] = nibblePlanes(g.tables + (static_cast<std::ptrdiff_t>(column + j) * blocks + b) * 16);
        const int end = (b + 1) * g.block;
        for (int p = b * g.block; p < end; p += 64) {
            if (p % 128 == 0)
                for (int j = 0; j < J; ++j)
                    _mm_prefetch(reinterpret_cast<const char*>(w[j] + p / 2 + ahead), _MM_HINT_T0);
            for (int j = 0; j < J; ++j) {
                __m256i codes[2];
                nibbleBytes(w[j], p, codes[0], codes[1]);
                for (int h = 0; h < 2; ++h) {
                    __m256 v[4];
                    lookUpNibbles(tables[j], codes[h], v);
                    for (int r = 0; r < R; ++r)
                        for (int t = 0; t < 4; ++t)
                            sums[r][j][t % C] =
                                _mm256_fmadd_ps(_mm256_loadu_ps(a[r] + p + 32 * h + 8 * t), v[t], sums[r][j][t % C]);
                }
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        for (int j = 0; j < J; ++j) {
            __m256 total = sums[r][j][0];
            for (int c = 1; c < C; ++c)
                total = _mm256_add_ps(total, sums[r][j][c]);
            g.c[static_cast<std::ptrdiff_t>(row + r) * g.ldc + column + j] = sumOfLanes(total);
        }
    }
}

template <WeightCode Code, int R, int J, bool Paired>
QUANTIZED_AVX2 void tile(const QuantizedGemmArguments& g, int row, int column) {
    if constexpr (isPalette(Code)) {
        paletteTile<Code, R, J>(g, row, column);
    } else {
        affineTile<Code, R, J, Paired>(g, row, column);
    }
}

// Columns in tiles of J, the last few one at a time: tile.operator()<width>(first column).
template <int J, class Tile> QUANTIZED_AVX2 inline void columnTiles(const QuantizedGemmArguments& g, Tile tile) {
    int column = 0;
    for (; column + J <= g.n; column += J)
        tile.template operator()<J>(column);
    for (; column < g.n; ++column)
        tile.template operator()<1>(column);
}

template <WeightCode Code, int R, int J, bool Paired>
QUANTIZED_AVX2 void rowGroup(const QuantizedGemmArguments& g, int row) {
    columnTiles<J>(g, [&]<int W>(int column) QUANTIZED_AVX2 { tile<Code, R, W, Paired>(g, row, column); });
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

// Each 64 columns in the order lookupTile multiplies them: place 32h + 8t + 4l + s (the even
// columns' codes for h = 0, the odd ones' for 1; vector t, lane l) takes column 2 (16l + 4t + s) + h.
constexpr std::array<int, 64> laneColumns = [] {
    std::array<int, 64> from{};
    for (std::size_t h = 0; h < 2; ++h)
        for (std::size_t t = 0; t < 4; ++t)
            for (std::size_t l = 0; l < 2; ++l)
                for (std::size_t s = 0; s < 4; ++s)
                    from[32 * h + 8 * t + 4 * l + s] = static_cast<int>(2 * (16 * l + 4 * t + s) + h);
    return from;
}();

template <int R, int J, int C> QUANTIZED_AVX2 void lookupRows(const QuantizedGemmArguments& g, int row) {
    columnTiles<J>(g, [&]<int W>(int column) QUANTIZED_AVX2 { lookupTile<R, W, C>(g, row, column); });
}

// 16-entry palettes: blocks of a multiple of 64 columns by lookupTile, A reordered once for the
// call; other blocks eight codes at a time.
void paletteProduct(const QuantizedGemmArguments& g) {
    if (g.block % 64 != 0) return product<WeightCode::index4>(g);
    const auto reordered = reorderedRows(g, laneColumns);
    auto lanes = g;
    lanes.a = reordered.data();
    lanes.lda = g.k;
    int row = 0;
    for (; row + 4 <= g.m; row += 4)
        lookupRows<4, 1, 2>(lanes, row);
    switch (g.m - row) {
    case 3: return lookupRows<3, 1, 2>(lanes, row);
    case 2: return lookupRows<2, 1, 2>(lanes, row);
    case 1: return lookupRows<1, 1, 4>(lanes, row);
    default: return;
    }
}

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

// Lane n: the integer code whose four bits are n.
template <WeightCode Code> constexpr std::array<float, 16> nibbleCodes() {
    std::array<float, 16> codes{};
    for (int n = 0; n < 16; ++n)
        codes[static_cast<std::size_t>(n)] = static_cast<float>(Code == WeightCode::int4 && n >= 8 ? n - 16 : n);
    return codes;
}

// Expansion into float32 rows, with the decoding and lookups of the products.
template <WeightCode Code>
QUANTIZED_AVX2 void expandBytes(const QuantizedGemmArguments& g, float* out, std::ptrdiff_t ldo) {
    eachBlock(
        g, out, ldo, [&](const std::uint8_t* row, float* into, std::ptrdiff_t cell, int first, int end) QUANTIZED_AVX2 {
            const __m256 scale = _mm256_set1_ps(g.scales[cell]);
            const __m256 offset = _mm256_set1_ps(g.offsets ? g.offsets[cell] : 0.0f);
            for (int p = first; p < end; p += 8)
                _mm256_storeu_ps(into + p,
                                 _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(codes<Code>(row, p)), offset), scale));
        });
}

// 4-bit codes, 32 a step, looked up in the block's table, or as integers then scaled as the plain
// loops do, scale · (code − offset).
template <WeightCode Code>
QUANTIZED_AVX2 void expandNibbles(const QuantizedGemmArguments& g, float* out, std::ptrdiff_t ldo) {
    static constexpr auto codeValues = nibbleCodes<Code>();
    const NibblePlanes integers = nibblePlanes(codeValues.data());
    eachBlock(
        g, out, ldo, [&](const std::uint8_t* row, float* into, std::ptrdiff_t cell, int first, int end) QUANTIZED_AVX2 {
            constexpr bool palette = Code == WeightCode::index4;
            const NibblePlanes weights = palette ? nibblePlanes(g.tables + cell * 16) : integers;
            const __m256 scale = _mm256_set1_ps(palette ? 1.0f : g.scales[cell]);
            const __m256 offset = _mm256_set1_ps(!palette && g.offsets ? g.offsets[cell] : 0.0f);
            const __m128i mask = _mm_set1_epi8(15);
            for (int p = first; p < end; p += 32) {
                // Columns 2i and 2i + 1 are the low and high nibbles of byte i: interleaved,
                // the codes of columns [p, p + 16) in the low lane, the next 16 in the high one.
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + p / 2));
                const __m128i low = _mm_and_si128(bytes, mask);
                const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), mask);
                __m256 v[4];
                lookUpNibbles(weights, _mm256_set_m128i(_mm_unpackhi_epi8(low, high), _mm_unpacklo_epi8(low, high)), v);
                // Vector t: columns 4t to 4t + 3 in the low lane, 16 more in the high one.
                for (std::ptrdiff_t t = 0; t < 4; ++t) {
                    if constexpr (!palette) v[t] = _mm256_mul_ps(_mm256_sub_ps(v[t], offset), scale);
                    _mm_storeu_ps(into + p + 4 * t, _mm256_castps256_ps128(v[t]));
                    _mm_storeu_ps(into + p + 16 + 4 * t, _mm256_extractf128_ps(v[t], 1));
                }
            }
        });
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
    case WeightCode::index4: return eightLanes::paletteProduct(g);
    case WeightCode::index8: return eightLanes::product<WeightCode::index8>(g);
    }
}

void avx2Expansion(const QuantizedGemmArguments& g, float* out, std::ptrdiff_t ldo) {
    if (g.block % 8 == 0) {
        switch (g.code) {
        case WeightCode::int8: return eightLanes::expandBytes<WeightCode::int8>(g, out, ldo);
        case WeightCode::uint8: return eightLanes::expandBytes<WeightCode::uint8>(g, out, ldo);
        default: break;
        }
    }
    if (g.block % 32 == 0) {
        switch (g.code) {
        case WeightCode::int4: return eightLanes::expandNibbles<WeightCode::int4>(g, out, ldo);
        case WeightCode::uint4: return eightLanes::expandNibbles<WeightCode::uint4>(g, out, ldo);
        case WeightCode::index4: return eightLanes::expandNibbles<WeightCode::index4>(g, out, ldo);
        default: break;
        }
    }
    plainExpansion(g, 0, g.n, out, ldo);
}

#else

void avx2Product(const QuantizedGemmArguments&) {}

void avx2Expansion(const QuantizedGemmArguments& g, float* out, std::ptrdiff_t ldo) {
    plainExpansion(g, 0, g.n, out, ldo);
}

#endif

} // namespace platform::accelerate::quantizedkernels
