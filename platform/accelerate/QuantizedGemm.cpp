#include "platform/accelerate/QuantizedGemm.hpp"

#include "platform/accelerate/LaneSums.hpp"
#include "platform/accelerate/ProcessorFeatures.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::accelerate {
namespace {

bool isPalette(WeightCode code) { return code == WeightCode::index4 || code == WeightCode::index8; }
bool isNibble(WeightCode code) {
    return code == WeightCode::int4 || code == WeightCode::uint4 || code == WeightCode::index4;
}
int tableEntries(WeightCode code) { return code == WeightCode::index4 ? 16 : 256; }

void checkArguments(const QuantizedGemmArguments& g) {
    if (g.m < 0 || g.n < 0 || g.k < 0) throw std::invalid_argument("quantized gemm: negative dimension");
    if (g.block < 1 || g.k % g.block != 0) throw std::invalid_argument("quantized gemm: blocks do not divide a row");
    if (isPalette(g.code) ? !g.tables : !g.scales)
        throw std::invalid_argument("quantized gemm: lacks the scales or tables of its codes");
    const std::ptrdiff_t rowBytes = isNibble(g.code) ? (g.k + 1) / 2 : g.k;
    if (g.lda < std::max(1, g.k) || g.ldw < rowBytes || g.ldc < std::max(1, g.n))
        throw std::invalid_argument("quantized gemm: a row stride is shorter than its row");
    if (isNibble(g.code) && g.k % 2 != 0 && g.n > 1)
        throw std::invalid_argument("quantized gemm: rows of nibbles must fill whole bytes");
}

int codeAt(WeightCode code, const std::uint8_t* row, int p) {
    switch (code) {
    case WeightCode::int8: return static_cast<std::int8_t>(row[p]);
    case WeightCode::uint8:
    case WeightCode::index8: return row[p];
    case WeightCode::int4: {
        const int nibble = (row[p / 2] >> (p % 2 * 4)) & 15;
        return nibble >= 8 ? nibble - 16 : nibble;
    }
    case WeightCode::uint4:
    case WeightCode::index4: return (row[p / 2] >> (p % 2 * 4)) & 15;
    }
    return 0;
}

float weightAt(const QuantizedGemmArguments& g, int j, int p) {
    const auto* row = g.w + static_cast<std::ptrdiff_t>(j) * g.ldw;
    const int blocks = g.k / g.block;
    const auto at = static_cast<std::ptrdiff_t>(j) * blocks + p / g.block;
    const int code = codeAt(g.code, row, p);
    if (isPalette(g.code)) return g.tables[at * tableEntries(g.code) + code];
    return g.scales[at] * (static_cast<float>(code) - (g.offsets ? g.offsets[at] : 0.0f));
}

void plainProduct(const QuantizedGemmArguments& g) {
    for (int j = 0; j < g.n; ++j) {
        for (int i = 0; i < g.m; ++i) {
            const float* a = g.a + static_cast<std::ptrdiff_t>(i) * g.lda;
            float sum = 0;
            for (int p = 0; p < g.k; ++p)
                sum += a[p] * weightAt(g, j, p);
            g.c[static_cast<std::ptrdiff_t>(i) * g.ldc + j] = sum;
        }
    }
}

#if defined(__x86_64__)

#define QUANTIZED_GEMM_TARGET __attribute__((target("avx2,fma")))

// The eight codes of columns [p, p + 8) of a row, as 32-bit lanes (index4: the nibble in the
// low bits, the bits above it left as they are).
template <WeightCode Code> QUANTIZED_GEMM_TARGET inline __m256i codes(const std::uint8_t* row, int p) {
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
QUANTIZED_GEMM_TARGET inline void nibblePairs(const std::uint8_t* row, int p, __m256i& even, __m256i& odd) {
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
QUANTIZED_GEMM_TARGET void affineTile(const QuantizedGemmArguments& g, int row, int column) {
    __m256 sums[R][J];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < J; ++j)
            sums[r][j] = _mm256_setzero_ps();
    const float* a[R];
    for (int r = 0; r < R; ++r)
        a[r] = g.a + static_cast<std::ptrdiff_t>(row + r) * g.lda;
    const std::uint8_t* w[J];
    for (int j = 0; j < J; ++j)
        w[j] = g.w + static_cast<std::ptrdiff_t>(column + j) * g.ldw;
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

// The table entries eight codes name: sixteen entries held in two registers, or 256 gathered.
template <WeightCode Code>
QUANTIZED_GEMM_TARGET inline __m256 lookUp(const float* table, __m256 low, __m256 high, __m256i c) {
    if constexpr (Code == WeightCode::index4) {
        // Each permute reads the low three bits; bit 3, moved to the sign, picks the half.
        return _mm256_blendv_ps(_mm256_permutevar8x32_ps(low, c), _mm256_permutevar8x32_ps(high, c),
                                _mm256_castsi256_ps(_mm256_slli_epi32(c, 28)));
    } else {
        return _mm256_i32gather_ps(table, c, 4);
    }
}

// Index codes: each code looked up in its block's table in registers.
template <WeightCode Code, int R, int J>
QUANTIZED_GEMM_TARGET void paletteTile(const QuantizedGemmArguments& g, int row, int column) {
    constexpr int entries = Code == WeightCode::index4 ? 16 : 256;
    __m256 sums[R][J];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < J; ++j)
            sums[r][j] = _mm256_setzero_ps();
    const float* a[R];
    for (int r = 0; r < R; ++r)
        a[r] = g.a + static_cast<std::ptrdiff_t>(row + r) * g.lda;
    const std::uint8_t* w[J];
    for (int j = 0; j < J; ++j)
        w[j] = g.w + static_cast<std::ptrdiff_t>(column + j) * g.ldw;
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
            __m256 x[R];
            for (int r = 0; r < R; ++r)
                x[r] = _mm256_loadu_ps(a[r] + p);
            for (int j = 0; j < J; ++j) {
                const __m256 v = lookUp<Code>(tables[j], low[j], high[j], codes<Code>(w[j], p));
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
QUANTIZED_GEMM_TARGET void tile(const QuantizedGemmArguments& g, int row, int column) {
    if constexpr (Code == WeightCode::index4 || Code == WeightCode::index8) {
        paletteTile<Code, R, J>(g, row, column);
    } else {
        affineTile<Code, R, J, Paired>(g, row, column);
    }
}

// Columns in tiles of J, the last few one at a time.
template <WeightCode Code, int R, int J, bool Paired>
QUANTIZED_GEMM_TARGET void rowGroup(const QuantizedGemmArguments& g, int row) {
    int column = 0;
    for (; column + J <= g.n; column += J)
        tile<Code, R, J, Paired>(g, row, column);
    for (; column < g.n; ++column)
        tile<Code, R, 1, Paired>(g, row, column);
}

// Groups of four rows; the one to three left over in a group of their own. R · J accumulators
// (twice that for integer codes) fit the sixteen vector registers.
template <WeightCode Code, bool Paired = false>
QUANTIZED_GEMM_TARGET void fastProduct(const QuantizedGemmArguments& g) {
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

// 4-bit integer codes in blocks of a multiple of 16 columns: A reordered once for the call so
// that a byte of codes widens to one lane for two columns.
template <WeightCode Code> void nibbleProduct(const QuantizedGemmArguments& g) {
    if (g.block % 16 != 0) return fastProduct<Code>(g);
    std::vector<float> reordered(static_cast<std::size_t>(g.m) * static_cast<std::size_t>(g.k));
    for (int i = 0; i < g.m; ++i) {
        const float* from = g.a + static_cast<std::ptrdiff_t>(i) * g.lda;
        float* into = reordered.data() + static_cast<std::ptrdiff_t>(i) * g.k;
        for (int p = 0; p < g.k; p += 16) {
            for (int q = 0; q < 8; ++q) {
                into[p + q] = from[p + 2 * q];
                into[p + 8 + q] = from[p + 2 * q + 1];
            }
        }
    }
    auto paired = g;
    paired.a = reordered.data();
    paired.lda = g.k;
    fastProduct<Code, true>(paired);
}

void dispatch(const QuantizedGemmArguments& g) {
    switch (g.code) {
    case WeightCode::int8: return fastProduct<WeightCode::int8>(g);
    case WeightCode::uint8: return fastProduct<WeightCode::uint8>(g);
    case WeightCode::int4: return nibbleProduct<WeightCode::int4>(g);
    case WeightCode::uint4: return nibbleProduct<WeightCode::uint4>(g);
    case WeightCode::index4: return fastProduct<WeightCode::index4>(g);
    case WeightCode::index8: return fastProduct<WeightCode::index8>(g);
    }
}

#undef QUANTIZED_GEMM_TARGET

#endif

} // namespace

void quantizedGemmPlain(const QuantizedGemmArguments& arguments) {
    checkArguments(arguments);
    plainProduct(arguments);
}

bool quantizedGemmIsFast() {
    const auto& features = ProcessorFeatures::detected();
    return features.avx2 && features.fma;
}

bool quantizedGemmFastFor(int block) { return quantizedGemmIsFast() && block >= 8 && block % 8 == 0; }

void quantizedGemm(const QuantizedGemmArguments& arguments) {
    checkArguments(arguments);
#if defined(__x86_64__)
    if (quantizedGemmFastFor(arguments.block)) return dispatch(arguments);
#endif
    plainProduct(arguments);
}

} // namespace platform::accelerate
