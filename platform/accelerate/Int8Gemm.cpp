#include "platform/accelerate/Int8Gemm.hpp"

#include "platform/accelerate/ComputePool.hpp"
#include "platform/accelerate/Int8GemmKernels.hpp"
#include "platform/accelerate/ProcessorFeatures.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::accelerate {
namespace {

// 127 * 128 * k must fit in an int32 accumulator.
constexpr int maximumDepth = 1 << 17;

void checkArguments(const Int8GemmArguments& g) {
    if (g.m < 0 || g.n < 0 || g.k < 0) throw std::invalid_argument("int8 gemm: negative dimension");
    if (g.k > maximumDepth) throw std::invalid_argument("int8 gemm: the depth would overflow the 32-bit sums");
    if (g.ldc < std::max(1, g.n)) throw std::invalid_argument("int8 gemm: the row stride of C is shorter than its row");
}

using int8kernels::store;

std::int32_t plainDot(const std::int8_t* a, const std::int8_t* b, int k) {
    std::int32_t sum = 0;
    for (int p = 0; p < k; ++p)
        sum += static_cast<std::int32_t>(a[p]) * static_cast<std::int32_t>(b[p]);
    return sum;
}

// Columns [first, last) of C with the plain loops.
void plainColumns(const Int8GemmArguments& g, int first, int last) {
    for (int i = 0; i < g.m; ++i)
        for (int j = first; j < last; ++j)
            store(
                g, i, j,
                plainDot(g.a + static_cast<std::ptrdiff_t>(i) * g.k, g.b + static_cast<std::ptrdiff_t>(j) * g.k, g.k));
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) inline std::int32_t horizontalSum(__m256i v) {
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    return _mm_cvtsi128_si32(sum);
}

// The loops over a block's rows unrolled whole, so that its sums live in registers.
#define PARLIX_UNROLL _Pragma("GCC unroll 16")

// Rows [i, i + Rows) of A against weight rows [j, j + Weights), written to C. maddubs takes an
// unsigned and a signed operand: |w| (128 for -128, exactly) with a carrying w's sign. Pairs stay
// below 2 * 128 * 127, within int16, because a never holds -128. Each 32-byte chunk of a weight
// row is loaded and made unsigned once for all rows of A; only the signs and the sums are done
// for each pair. `Prefetch` asks for the weights ahead as they pass (int8kernels::prefetches).
template <int Rows, int Weights, bool Prefetch>
__attribute__((target("avx2"))) void avx2Block(const Int8GemmArguments& g, int i, int j) {
    const std::int8_t* a[Rows];
    const std::int8_t* w[Weights];
    __m256i sums[Rows][Weights];
    PARLIX_UNROLL
    for (int r = 0; r < Weights; ++r)
        w[r] = g.b + static_cast<std::ptrdiff_t>(j + r) * g.k;
    PARLIX_UNROLL
    for (int q = 0; q < Rows; ++q) {
        a[q] = g.a + static_cast<std::ptrdiff_t>(i + q) * g.k;
        PARLIX_UNROLL
        for (int r = 0; r < Weights; ++r)
            sums[q][r] = _mm256_setzero_si256();
    }
    const std::ptrdiff_t ahead = int8kernels::prefetchAhead(g);
    const __m256i ones = _mm256_set1_epi16(1);
    int p = 0;
    for (; p + 32 <= g.k; p += 32) {
        PARLIX_UNROLL
        for (int r = 0; r < Weights; ++r) {
            if constexpr (Prefetch) _mm_prefetch(reinterpret_cast<const char*>(w[r] + p + ahead), _MM_HINT_T0);
            const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[r] + p));
            const __m256i magnitude = _mm256_abs_epi8(wv);
            PARLIX_UNROLL
            for (int q = 0; q < Rows; ++q) {
                const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a[q] + p));
                const __m256i pairs = _mm256_maddubs_epi16(magnitude, _mm256_sign_epi8(av, wv));
                sums[q][r] = _mm256_add_epi32(sums[q][r], _mm256_madd_epi16(pairs, ones));
            }
        }
    }
    PARLIX_UNROLL
    for (int q = 0; q < Rows; ++q) {
        PARLIX_UNROLL
        for (int r = 0; r < Weights; ++r)
            store(g, i + q, j + r, horizontalSum(sums[q][r]) + plainDot(a[q] + p, w[r] + p, g.k - p));
    }
}

// avx2Block, asking for weights ahead where int8kernels::prefetches says so; the choice is made
// once per block, outside its loop.
template <int Rows, int Weights>
__attribute__((target("avx2"))) void avx2BlockAt(const Int8GemmArguments& g, int i, int j) {
    if (int8kernels::prefetches(g, i, j, Weights))
        avx2Block<Rows, Weights, true>(g, i, j);
    else
        avx2Block<Rows, Weights, false>(g, i, j);
}

// Every row of A, two at a time, against the weight rows [j, j + Weights), which stay in the
// first-level cache while the rows of A pass. Two rows of sums for four weight rows, with a weight
// chunk, its magnitude and the chunks of A, fit the sixteen vector registers.
template <int Weights> __attribute__((target("avx2"))) void avx2WeightRows(const Int8GemmArguments& g, int j) {
    int i = 0;
    for (; i + 2 <= g.m; i += 2)
        avx2BlockAt<2, Weights>(g, i, j);
    if (i < g.m) avx2BlockAt<1, Weights>(g, i, j);
}

// Every row of A, four at a time, against the weight row j: each weight chunk is loaded and made
// unsigned once for four rows, and the four sums leave registers for the compiler to schedule the
// pairs of all rows at once, which does more for four or more rows (a beam of four, an encoder)
// than blocks of more weight rows.
__attribute__((target("avx2"))) void avx2WeightRow(const Int8GemmArguments& g, int j) {
    int i = 0;
    for (; i + 4 <= g.m; i += 4)
        avx2BlockAt<4, 1>(g, i, j);
    for (; i < g.m; ++i)
        avx2BlockAt<1, 1>(g, i, j);
}

// Columns [first, last) of C: one weight row at a time for four rows of A or more, four weight
// rows at a time for fewer.
__attribute__((target("avx2"))) void avx2Columns(const Int8GemmArguments& g, int first, int last) {
    if (g.m >= 4) {
        for (int j = first; j < last; ++j)
            avx2WeightRow(g, j);
        return;
    }
    int j = first;
    for (; j + 4 <= last; j += 4)
        avx2WeightRows<4>(g, j);
    switch (last - j) {
    case 3: avx2WeightRows<3>(g, j); break;
    case 2: avx2WeightRows<2>(g, j); break;
    case 1: avx2WeightRows<1>(g, j); break;
    default: break;
    }
}

#undef PARLIX_UNROLL

#endif

// Columns [first, last) of C with `kernel`, which this processor runs.
void columns(Int8Kernel kernel, const Int8GemmArguments& g, int first, int last) {
    switch (kernel) {
#if defined(__x86_64__)
    case Int8Kernel::avx512Vnni: return int8kernels::avx512VnniColumns(g, first, last);
    case Int8Kernel::avx2: return avx2Columns(g, first, last);
#endif
    default: return plainColumns(g, first, last);
    }
}

struct Magnitude {
    float largest; // the largest |value|
    bool finite;   // whether every value is finite
};

// The largest magnitude of a row and whether all of it is finite. The magnitudes' bits order as
// integers as the magnitudes do, with infinity and then NaN above every finite one, so one maximum
// over sixteen lanes of integers, a loop that vectorises, finds both.
Magnitude largestMagnitude(std::span<const float> row) {
    constexpr std::size_t lanes = 16;
    constexpr std::int32_t infinity = 0x7F800000;
    const auto magnitude = [](float v) { return std::bit_cast<std::int32_t>(v) & 0x7FFFFFFF; };
    std::int32_t partial[lanes] = {};
    std::size_t i = 0;
    for (; i + lanes <= row.size(); i += lanes)
        for (std::size_t l = 0; l < lanes; ++l)
            partial[l] = std::max(partial[l], magnitude(row[i + l]));
    std::int32_t largest = 0;
    for (auto p : partial)
        largest = std::max(largest, p);
    for (; i < row.size(); ++i)
        largest = std::max(largest, magnitude(row[i]));
    return {std::bit_cast<float>(largest), largest < infinity};
}

} // namespace

void quantizeRows(std::span<const float> x, int rows, int columns, std::span<std::int8_t> q, std::span<float> scales) {
    if (rows < 0 || columns < 0) throw std::invalid_argument("quantizeRows: negative dimension");
    const auto count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
    if (x.size() < count || q.size() < count || scales.size() < static_cast<std::size_t>(rows))
        throw std::length_error("quantizeRows: a buffer is too short");
    for (int i = 0; i < rows; ++i) {
        const auto row = x.subspan(static_cast<std::size_t>(i) * columns, static_cast<std::size_t>(columns));
        // A non-finite value has no int8 form; converting it would be undefined.
        const auto [largest, finite] = largestMagnitude(row);
        if (!finite) throw std::domain_error("quantizeRows: a value is not finite");
        // A row of zeros, or one so small that its scale overflows, quantizes to zeros.
        const float scale = largest == 0.0f || !std::isfinite(127.0f / largest) ? 1.0f : 127.0f / largest;
        scales[static_cast<std::size_t>(i)] = scale;
        auto* out = q.data() + static_cast<std::size_t>(i) * columns;
        // Adding and taking off 1.5 * 2^23 rounds a value below 2^22 to the nearest whole number,
        // ties to even, as nearbyint does, without a library call per value.
        constexpr float rounder = 12582912.0f;
        for (int p = 0; p < columns; ++p) {
            const float scaled = row[static_cast<std::size_t>(p)] * scale;
            out[p] = static_cast<std::int8_t>(std::clamp((scaled + rounder) - rounder, -127.0f, 127.0f));
        }
    }
}

bool int8KernelAvailable(Int8Kernel kernel) {
    const auto& features = ProcessorFeatures::detected();
    switch (kernel) {
    case Int8Kernel::portable: return true;
    case Int8Kernel::avx2: return features.avx2;
    case Int8Kernel::avx512Vnni: return features.avx512Vnni;
    }
    return false;
}

Int8Kernel bestInt8Kernel() {
    static const Int8Kernel best = [] {
        for (auto kernel : {Int8Kernel::avx512Vnni, Int8Kernel::avx2})
            if (int8KernelAvailable(kernel)) return kernel;
        return Int8Kernel::portable;
    }();
    return best;
}

void int8GemmPlain(const Int8GemmArguments& arguments) { int8Gemm(Int8Kernel::portable, arguments); }

void int8Gemm(Int8Kernel kernel, const Int8GemmArguments& arguments) {
    checkArguments(arguments);
    if (!int8KernelAvailable(kernel))
        throw std::invalid_argument("int8 gemm: this processor lacks the kernel's instructions");
    columns(kernel, arguments, 0, arguments.n);
}

void int8Gemm(const Int8GemmArguments& arguments) { int8Gemm(bestInt8Kernel(), arguments); }

void int8Gemm(ComputePool& pool, const Int8GemmArguments& arguments) {
    checkArguments(arguments);
    // Blocks of at least 64 weight rows (a multiple of four) keep each part worth its hand-off;
    // four parts per thread, handed out as threads come free, keep a thread on a shared core
    // from holding up the call.
    constexpr int minimumColumns = 64;
    const auto kernel = bestInt8Kernel();
    const int parts = std::clamp(arguments.n / minimumColumns, 1, 4 * pool.threadCount());
    if (parts == 1) return columns(kernel, arguments, 0, arguments.n);
    const int perPart = ((arguments.n + parts - 1) / parts + 3) / 4 * 4;
    pool.parallelFor(static_cast<std::size_t>(parts), [&](std::size_t part) {
        const int first = static_cast<int>(part) * perPart;
        const int last = std::min(arguments.n, first + perPart);
        if (first < last) columns(kernel, arguments, first, last);
    });
}

} // namespace platform::accelerate
