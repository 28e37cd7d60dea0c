#include "platform/accelerate/QuantizedGemm.hpp"

#include "platform/accelerate/ProcessorFeatures.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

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

QUANTIZED_GEMM_TARGET inline float horizontalSum(__m256 v) {
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_movehdup_ps(sum));
    return _mm_cvtss_f32(sum);
}

// The eight codes of columns [p, p + 8) of a row, as 32-bit lanes.
template <WeightCode Code> QUANTIZED_GEMM_TARGET inline __m256i codes(const std::uint8_t* row, int p) {
    if constexpr (Code == WeightCode::int8) {
        return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + p)));
    } else if constexpr (Code == WeightCode::uint8 || Code == WeightCode::index8) {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + p)));
    } else {
        // Four bytes in every lane, each lane shifted to its own nibble.
        std::int32_t packed;
        std::memcpy(&packed, row + p / 2, sizeof packed);
        const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
        const __m256i nibbles = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(packed), shifts),
                                                 _mm256_set1_epi32(15));
        if constexpr (Code == WeightCode::int4) {
            // Two's complement nibbles: (u ^ 8) − 8.
            return _mm256_sub_epi32(_mm256_xor_si256(nibbles, _mm256_set1_epi32(8)), _mm256_set1_epi32(8));
        } else {
            return nibbles;
        }
    }
}

// What turns the codes of one block of one weight row into weights: scale and −scale·offset,
// or the table (in two registers for sixteen entries).
struct BlockDecoder {
    __m256 first;
    __m256 second;
    const float* table;
};

template <WeightCode Code>
QUANTIZED_GEMM_TARGET inline BlockDecoder decoderFor(const QuantizedGemmArguments& g, std::ptrdiff_t at) {
    BlockDecoder d{};
    if constexpr (Code == WeightCode::index4) {
        d.first = _mm256_loadu_ps(g.tables + at * 16);
        d.second = _mm256_loadu_ps(g.tables + at * 16 + 8);
    } else if constexpr (Code == WeightCode::index8) {
        d.table = g.tables + at * 256;
    } else {
        const float scale = g.scales[at];
        d.first = _mm256_set1_ps(scale);
        d.second = _mm256_set1_ps(-scale * (g.offsets ? g.offsets[at] : 0.0f));
    }
    return d;
}

template <WeightCode Code>
QUANTIZED_GEMM_TARGET inline __m256 weights(const BlockDecoder& d, const std::uint8_t* row, int p) {
    const __m256i c = codes<Code>(row, p);
    if constexpr (Code == WeightCode::index4) {
        const __m256 low = _mm256_permutevar8x32_ps(d.first, c);
        const __m256 high = _mm256_permutevar8x32_ps(d.second, c);
        return _mm256_blendv_ps(low, high, _mm256_castsi256_ps(_mm256_slli_epi32(c, 28)));
    } else if constexpr (Code == WeightCode::index8) {
        return _mm256_i32gather_ps(d.table, c, 4);
    } else {
        return _mm256_fmadd_ps(_mm256_cvtepi32_ps(c), d.first, d.second);
    }
}

// C[row .. row + R) x [column .. column + J): R rows of A eight columns at a time in registers,
// each weight vector made once in registers and multiplied into all R.
template <WeightCode Code, int R, int J>
QUANTIZED_GEMM_TARGET void tile(const QuantizedGemmArguments& g, int row, int column) {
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
        BlockDecoder decoders[J];
        for (int j = 0; j < J; ++j)
            decoders[j] = decoderFor<Code>(g, static_cast<std::ptrdiff_t>(column + j) * blocks + b);
        const int end = (b + 1) * g.block;
        for (int p = b * g.block; p < end; p += 8) {
            __m256 x[R];
            for (int r = 0; r < R; ++r)
                x[r] = _mm256_loadu_ps(a[r] + p);
            for (int j = 0; j < J; ++j) {
                const __m256 v = weights<Code>(decoders[j], w[j], p);
                for (int r = 0; r < R; ++r)
                    sums[r][j] = _mm256_fmadd_ps(x[r], v, sums[r][j]);
            }
        }
    }
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < J; ++j)
            g.c[static_cast<std::ptrdiff_t>(row + r) * g.ldc + column + j] = horizontalSum(sums[r][j]);
}

template <WeightCode Code, int R, int J> QUANTIZED_GEMM_TARGET void rowGroup(const QuantizedGemmArguments& g, int row) {
    int column = 0;
    for (; column + J <= g.n; column += J)
        tile<Code, R, J>(g, row, column);
    for (; column < g.n; ++column)
        tile<Code, R, 1>(g, row, column);
}

template <WeightCode Code> QUANTIZED_GEMM_TARGET void fastProduct(const QuantizedGemmArguments& g) {
    int row = 0;
    for (; row + 4 <= g.m; row += 4)
        rowGroup<Code, 4, 2>(g, row);
    switch (g.m - row) {
    case 3: return rowGroup<Code, 3, 2>(g, row);
    case 2: return rowGroup<Code, 2, 4>(g, row);
    case 1: return rowGroup<Code, 1, 4>(g, row);
    default: return;
    }
}

void dispatch(const QuantizedGemmArguments& g) {
    switch (g.code) {
    case WeightCode::int8: return fastProduct<WeightCode::int8>(g);
    case WeightCode::uint8: return fastProduct<WeightCode::uint8>(g);
    case WeightCode::int4: return fastProduct<WeightCode::int4>(g);
    case WeightCode::uint4: return fastProduct<WeightCode::uint4>(g);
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

bool quantizedGemmFastFor(int block) { return quantizedGemmIsFast() && block % 8 == 0; }

void quantizedGemm(const QuantizedGemmArguments& arguments) {
    checkArguments(arguments);
#if defined(__x86_64__)
    if (quantizedGemmFastFor(arguments.block)) return dispatch(arguments);
#endif
    plainProduct(arguments);
}

} // namespace platform::accelerate
