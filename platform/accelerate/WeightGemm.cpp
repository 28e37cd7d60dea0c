#include "platform/accelerate/WeightGemm.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/accelerate/LaneSums.hpp"
#include "platform/accelerate/ProcessorFeatures.hpp"

#include <algorithm>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::accelerate {
namespace {

void checkArguments(const WeightGemmArguments& g) {
    if (g.m < 0 || g.n < 0 || g.k < 0) throw std::invalid_argument("weight gemm: negative dimension");
    if ((g.w32 == nullptr) == (g.w16 == nullptr))
        throw std::invalid_argument("weight gemm: needs exactly one of float and half weights");
    if (g.lda < std::max(1, g.k) || g.ldw < std::max(1, g.k) || g.ldc < std::max(1, g.n))
        throw std::invalid_argument("weight gemm: a row stride is shorter than its row");
}

float weightAt(const WeightGemmArguments& g, int j, int p) {
    const auto at = static_cast<std::ptrdiff_t>(j) * g.ldw + p;
    return g.w32 ? g.w32[at] : halfToFloat(g.w16[at]);
}

void plainProduct(const WeightGemmArguments& g) {
    for (int i = 0; i < g.m; ++i) {
        const float* a = g.a + static_cast<std::ptrdiff_t>(i) * g.lda;
        for (int j = 0; j < g.n; ++j) {
            float sum = 0;
            for (int p = 0; p < g.k; ++p)
                sum += a[p] * weightAt(g, j, p);
            g.c[static_cast<std::ptrdiff_t>(i) * g.ldc + j] = sum;
        }
    }
}

#if defined(__x86_64__)

#define WEIGHT_GEMM_TARGET __attribute__((target("avx2,fma,f16c")))

template <bool Half> WEIGHT_GEMM_TARGET inline __m256 loadWeights(const WeightGemmArguments& g, std::ptrdiff_t at) {
    if constexpr (Half) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.w16 + at)));
    } else {
        return _mm256_loadu_ps(g.w32 + at);
    }
}

// How far ahead of the halves multiplied a tile asks the memory for the next ones.
constexpr std::ptrdiff_t prefetchBytes = 1024;
constexpr int halvesPerLine = 32; // of 64 bytes

// C[row .. row + R) x [column .. column + J): R rows of A held in registers eight depths at a
// time, each of the J weight rows loaded once and multiplied into all R. R·J accumulators, R
// rows and one weight vector fit the sixteen vector registers.
template <int R, int J, bool Half> WEIGHT_GEMM_TARGET void tile(const WeightGemmArguments& g, int row, int column) {
    __m256 sums[R][J];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < J; ++j)
            sums[r][j] = _mm256_setzero_ps();
    const float* a[R];
    for (int r = 0; r < R; ++r)
        a[r] = g.a + static_cast<std::ptrdiff_t>(row + r) * g.lda;
    std::ptrdiff_t w[J];
    for (int j = 0; j < J; ++j)
        w[j] = static_cast<std::ptrdiff_t>(column + j) * g.ldw;
    const int vectorDepth = g.k & ~7;
    for (int p = 0; p < vectorDepth; p += 8) {
        // Each row of halves is a short stream of its own (1280 bytes for 640 inputs): ask for its
        // bytes well ahead, a cache line at a time, as the processor's prefetcher does not follow J
        // streams this short. (Float rows, twice as long, it follows: there this only costs.)
        if constexpr (Half) {
            if (p % halvesPerLine == 0) {
                for (int j = 0; j < J; ++j)
                    _mm_prefetch(reinterpret_cast<const char*>(g.w16 + w[j] + p) + prefetchBytes, _MM_HINT_T0);
            }
        }
        __m256 x[R];
        for (int r = 0; r < R; ++r)
            x[r] = _mm256_loadu_ps(a[r] + p);
        for (int j = 0; j < J; ++j) {
            const __m256 weights = loadWeights<Half>(g, w[j] + p);
            for (int r = 0; r < R; ++r)
                sums[r][j] = _mm256_fmadd_ps(x[r], weights, sums[r][j]);
        }
    }
    for (int r = 0; r < R; ++r) {
        for (int j = 0; j < J; ++j) {
            float sum = sumOfLanes(sums[r][j]);
            for (int p = vectorDepth; p < g.k; ++p)
                sum += a[r][p] * weightAt(g, column + j, p);
            g.c[static_cast<std::ptrdiff_t>(row + r) * g.ldc + column + j] = sum;
        }
    }
}

// Columns in tiles of J, the last few one at a time.
template <int R, int J, bool Half> WEIGHT_GEMM_TARGET void rowGroup(const WeightGemmArguments& g, int row) {
    int column = 0;
    for (; column + J <= g.n; column += J)
        tile<R, J, Half>(g, row, column);
    for (; column < g.n; ++column)
        tile<R, 1, Half>(g, row, column);
}

// Groups of four rows; the one to three left over in a group of their own.
template <bool Half> WEIGHT_GEMM_TARGET void fastProduct(const WeightGemmArguments& g) {
    int row = 0;
    for (; row + 4 <= g.m; row += 4)
        rowGroup<4, 2, Half>(g, row);
    switch (g.m - row) {
    case 3: return rowGroup<3, 2, Half>(g, row);
    case 2: return rowGroup<2, 4, Half>(g, row);
    case 1: return rowGroup<1, 8, Half>(g, row);
    default: return;
    }
}

#undef WEIGHT_GEMM_TARGET

#endif

} // namespace

void weightGemmPlain(const WeightGemmArguments& arguments) {
    checkArguments(arguments);
    plainProduct(arguments);
}

bool weightGemmIsFast() {
    const auto& features = ProcessorFeatures::detected();
    return features.avx2 && features.fma && features.f16c;
}

void weightGemm(const WeightGemmArguments& arguments) {
    checkArguments(arguments);
#if defined(__x86_64__)
    if (weightGemmIsFast()) return arguments.w16 ? fastProduct<true>(arguments) : fastProduct<false>(arguments);
#endif
    plainProduct(arguments);
}

} // namespace platform::accelerate
