// The AVX2 set of the row kernels: float32 products of the stored rows, and integer products of
// q5_1_planar rows with the split vector. Every function carries its own target attribute instead of
// the whole file being compiled for AVX2, so no inline function of a shared header is ever
// emitted here with instructions an older processor lacks.
#include "platform/whisper/RowKernels.hpp"

#include "platform/accelerate/ProcessorFeatures.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#define PARLIX_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace platform::whisper {
namespace {

constexpr int blockValues = 32;

PARLIX_AVX2 inline float horizontalSum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

PARLIX_AVX2 inline float halfAt(const std::byte* p) {
    std::uint16_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return _cvtsh_ss(bits);
}

PARLIX_AVX2 inline __m256 loadHalves(const std::byte* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

constexpr bool hasMinimum(TensorType type) { return type == TensorType::q4_1 || type == TensorType::q5_1; }

// A block's 32 fifth bits (bit j of `bits` for value j) as 0x10 in byte j: byte j gets byte j / 8
// of the bits, then keeps bit j % 8 of it.
PARLIX_AVX2 inline __m256i fifthBits(std::uint32_t bits) {
    const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)),
                                               _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                                                2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
    return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit), _mm256_set1_epi8(0x10));
}

// The 32 values of a block as bytes in value order (before scaling): signed for the kinds
// centred on zero, unsigned for the "_1" kinds.
template <TensorType type> PARLIX_AVX2 inline __m256i blockBytes(const std::byte* p) {
    if constexpr (type == TensorType::q8_0) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
    } else {
        constexpr bool fiveBits = type == TensorType::q5_0 || type == TensorType::q5_1;
        p += hasMinimum(type) ? 4 : 2;
        std::uint32_t high = 0;
        if constexpr (fiveBits) {
            std::memcpy(&high, p, sizeof high);
            p += 4;
        }
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i mask = _mm_set1_epi8(0x0F);
        __m256i values = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(bytes, 4), mask), _mm_and_si128(bytes, mask));
        if constexpr (fiveBits) values = _mm256_or_si256(values, fifthBits(high));
        if constexpr (!hasMinimum(type)) values = _mm256_sub_epi8(values, _mm256_set1_epi8(fiveBits ? 16 : 8));
        return values;
    }
}

// Eight bytes as eight float32 values, signed or not.
template <bool isSigned> PARLIX_AVX2 inline __m256 eightValues(__m128i bytes) {
    return _mm256_cvtepi32_ps(isSigned ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes));
}

// Asks for the cache line at `p`. The dot products ask for the rows two groups on, at least
// RowKernels::leastAhead bytes on, at the place in its rows the current group has reached
// (`ahead` bytes on, 0 near the end, where the rows ask for their own), so the next rows are on
// their way while a group is multiplied.
PARLIX_AVX2 inline void prefetch(const std::byte* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }

// Rows of a product go `rowGroup` at a time: each row keeps its own accumulators and adds in
// exactly the order it would alone, but the independent chains of several rows hide the
// latency of the multiply-adds and share the loads of x.
constexpr int rowGroup = 4;

// How far on a group of rows of `rowBytes` prefetches.
constexpr std::size_t groupAhead(std::size_t rowBytes) {
    return std::max(2 * static_cast<std::size_t>(rowGroup) * rowBytes, RowKernels::leastAhead);
}

// Per block: scale * (q . x), plus minimum * sum(x) for the "_1" kinds; all in float32 on
// the exact stored values. `n` rows, the first at `row` and each `rowBytes` after the previous.
template <TensorType type, int n>
PARLIX_AVX2 void dotBlocks(const std::byte* row, std::size_t rowBytes, std::size_t ahead, const float* x, int columns,
                           float* y) {
    constexpr std::size_t bytes = tensorTypeBlockBytes(type);
    constexpr bool isSigned = !hasMinimum(type);
    __m256 total[n];
    for (int k = 0; k < n; ++k)
        total[k] = _mm256_setzero_ps();
    for (int first = 0; first < columns; first += blockValues, row += bytes) {
        const __m256 x0 = _mm256_loadu_ps(x + first), x1 = _mm256_loadu_ps(x + first + 8);
        const __m256 x2 = _mm256_loadu_ps(x + first + 16), x3 = _mm256_loadu_ps(x + first + 24);
        for (int k = 0; k < n; ++k) {
            const std::byte* block = row + rowBytes * static_cast<std::size_t>(k);
            prefetch(block + ahead);
            const __m256i q = blockBytes<type>(block);
            const __m128i low = _mm256_castsi256_si128(q), high = _mm256_extracti128_si256(q, 1);
            __m256 sum = _mm256_mul_ps(eightValues<isSigned>(low), x0);
            sum = _mm256_fmadd_ps(eightValues<isSigned>(_mm_unpackhi_epi64(low, low)), x1, sum);
            sum = _mm256_fmadd_ps(eightValues<isSigned>(high), x2, sum);
            sum = _mm256_fmadd_ps(eightValues<isSigned>(_mm_unpackhi_epi64(high, high)), x3, sum);
            total[k] = _mm256_fmadd_ps(_mm256_set1_ps(halfAt(block)), sum, total[k]);
            if constexpr (hasMinimum(type)) {
                const __m256 xs = _mm256_add_ps(_mm256_add_ps(x0, x1), _mm256_add_ps(x2, x3));
                total[k] = _mm256_fmadd_ps(_mm256_set1_ps(halfAt(block + 2)), xs, total[k]);
            }
        }
    }
    for (int k = 0; k < n; ++k)
        y[k] = horizontalSum(total[k]);
}

template <int n>
PARLIX_AVX2 void dotHalf(const std::byte* row, std::size_t rowBytes, std::size_t ahead, const float* x, int columns,
                         float* y) {
    __m256 a[n], b[n];
    for (int k = 0; k < n; ++k)
        a[k] = b[k] = _mm256_setzero_ps();
    const auto at = [&](int k, int i) {
        return row + rowBytes * static_cast<std::size_t>(k) + 2 * static_cast<std::size_t>(i);
    };
    int i = 0;
    for (; i + 16 <= columns; i += 16) {
        const __m256 x0 = _mm256_loadu_ps(x + i), x1 = _mm256_loadu_ps(x + i + 8);
        for (int k = 0; k < n; ++k) {
            if (i % 32 == 0) prefetch(at(k, i) + ahead); // once a cache line
            a[k] = _mm256_fmadd_ps(loadHalves(at(k, i)), x0, a[k]);
            b[k] = _mm256_fmadd_ps(loadHalves(at(k, i) + 16), x1, b[k]);
        }
    }
    const bool eight = i + 8 <= columns;
    for (int k = 0; k < n; ++k) {
        if (eight) a[k] = _mm256_fmadd_ps(loadHalves(at(k, i)), _mm256_loadu_ps(x + i), a[k]);
        float sum = horizontalSum(_mm256_add_ps(a[k], b[k]));
        for (int j = eight ? i + 8 : i; j < columns; ++j)
            sum += halfAt(at(k, j)) * x[j];
        y[k] = sum;
    }
}

PARLIX_AVX2 float dotFloat(const std::byte* row, const float* x, int columns) {
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= columns; i += 16) {
        a = _mm256_fmadd_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(row) + i), _mm256_loadu_ps(x + i), a);
        b = _mm256_fmadd_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(row) + i + 8), _mm256_loadu_ps(x + i + 8),
                            b);
    }
    float sum = horizontalSum(_mm256_add_ps(a, b));
    for (; i < columns; ++i) {
        float value;
        std::memcpy(&value, row + 4 * i, sizeof value);
        sum += value * x[i];
    }
    return sum;
}

PARLIX_AVX2 void dotFloatRows(const std::byte* data, std::size_t rowBytes, int rows, int columns, const float* x,
                              float* y) {
    for (int r = 0; r < rows; ++r)
        y[r] = dotFloat(data + rowBytes * static_cast<std::size_t>(r), x, columns);
}

// The rows in groups of `rowGroup` through `group`, then one at a time through `single`, each
// told how far on the rows to prefetch start.
template <void (*group)(const std::byte*, std::size_t, std::size_t, const float*, int, float*),
          void (*single)(const std::byte*, std::size_t, std::size_t, const float*, int, float*)>
PARLIX_AVX2 void dotRows(const std::byte* data, std::size_t rowBytes, int rows, int columns, const float* x, float* y) {
    const std::size_t ahead = groupAhead(rowBytes);
    const std::size_t end = rowBytes * static_cast<std::size_t>(rows);
    int r = 0;
    for (; r + rowGroup <= rows; r += rowGroup) {
        const std::size_t at = rowBytes * static_cast<std::size_t>(r);
        group(data + at, rowBytes, at + rowGroup * rowBytes + ahead <= end ? ahead : 0, x, columns, y + r);
    }
    for (; r < rows; ++r)
        single(data + rowBytes * static_cast<std::size_t>(r), rowBytes, r + 1 < rows ? rowBytes : 0, x, columns, y + r);
}

template <TensorType type>
PARLIX_AVX2 void dotBlockRows(const std::byte* data, std::size_t rowBytes, int rows, int columns, const float* x,
                              float* y) {
    dotRows<dotBlocks<type, rowGroup>, dotBlocks<type, 1>>(data, rowBytes, rows, columns, x, y);
}

// Integer products of q5_1_planar rows with the split vector. A block's 32 integers (0 to 31) come
// out of a group's 64 planar bytes in one or two instructions (blocks 0 and 1 in their low four
// bits, 2 and 3 in their high four) with the fifth bits spread in, and one byte multiply-add per
// digit pairs them with the vector's digits into 16-bit sums (at most 2 x 31 x 128, so never
// saturated), which one more widens to 32 bits, four values a lane, as the AVX-512 integer set's
// lanes. The three digits join exactly: (high x 256 + middle) x 256 + low stays below 2^30.
constexpr int groupValues = 128; // one group of q5_1_planar: four blocks
constexpr std::size_t groupBytes = 96;
constexpr std::size_t fifthBitsAt = 64, scalesAt = 80; // within a group; the minima follow the scales
constexpr std::size_t digitsPerBlock = std::size_t{3} * blockValues;

PARLIX_AVX2 inline __m256i loadBytes(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Per lane, the four products of a block's integers `q` with the block's three digits, joined.
PARLIX_AVX2 inline __m256i blockProducts(__m256i q, const std::int8_t* digits) {
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i high = _mm256_madd_epi16(_mm256_maddubs_epi16(q, loadBytes(digits)), _mm256_set1_epi16(256));
    const __m256i middle = _mm256_madd_epi16(_mm256_maddubs_epi16(q, loadBytes(digits + blockValues)), ones);
    const __m256i low =
        _mm256_madd_epi16(_mm256_maddubs_epi16(q, loadBytes(digits + std::size_t{2} * blockValues)), ones);
    return _mm256_add_epi32(_mm256_slli_epi32(_mm256_add_epi32(high, middle), 8), low);
}

// Per block: its scale times the vector's times the products of its integers with the digits;
// per group: its four minima times the blocks' sums of x. `n` rows from `row`, `rowBytes` apart.
template <int n>
PARLIX_AVX2 void dotGroups(const std::byte* row, std::size_t rowBytes, std::size_t ahead, const std::int8_t* digits,
                           const float* xScales, const float* sums, int columns, float* y) {
    const __m256i lowBits = _mm256_set1_epi8(0x0F);
    __m256 total[n];
    for (int r = 0; r < n; ++r)
        total[r] = _mm256_setzero_ps();
    for (int g = 0; g < columns / groupValues; ++g) {
        const std::byte* group = row + groupBytes * static_cast<std::size_t>(g);
        const std::size_t firstBlock = std::size_t{4} * static_cast<std::size_t>(g);
        // The blocks' sums in lanes 4 to 7, where the minima come, so one multiply-add adds them.
        const __m256 blockSums = _mm256_insertf128_ps(_mm256_setzero_ps(), _mm_loadu_ps(sums + firstBlock), 1);
        const __m128 blockScales = _mm_loadu_ps(xScales + firstBlock);
        alignas(16) float scales[n][4]; // the blocks' scales times the vector's
        for (int r = 0; r < n; ++r) {
            const std::byte* at = group + rowBytes * static_cast<std::size_t>(r);
            prefetch(at + ahead);
            prefetch(at + ahead + 64);
            const __m256 scalesAndMinima = loadHalves(at + scalesAt);
            _mm_store_ps(scales[r], _mm_mul_ps(_mm256_castps256_ps128(scalesAndMinima), blockScales));
            total[r] = _mm256_fmadd_ps(scalesAndMinima, blockSums, total[r]);
        }
#pragma GCC unroll 4
        for (int b = 0; b < 4; ++b) {
            const std::int8_t* blockDigits = digits + (firstBlock + static_cast<std::size_t>(b)) * digitsPerBlock;
            for (int r = 0; r < n; ++r) {
                const std::byte* at = group + rowBytes * static_cast<std::size_t>(r);
                const __m256i nibbles = loadBytes(at + blockValues * static_cast<std::size_t>(b % 2));
                std::uint32_t fifth;
                std::memcpy(&fifth, at + fifthBitsAt + 4 * static_cast<std::size_t>(b), sizeof fifth);
                const __m256i q = _mm256_or_si256(
                    _mm256_and_si256(b < 2 ? nibbles : _mm256_srli_epi16(nibbles, 4), lowBits), fifthBits(fifth));
                total[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(blockProducts(q, blockDigits)),
                                           _mm256_broadcast_ss(&scales[r][b]), total[r]);
            }
        }
    }
    for (int r = 0; r < n; ++r)
        y[r] = horizontalSum(total[r]);
}

PARLIX_AVX2 void dotPlanarAvx2(const std::byte* data, std::size_t rowBytes, int rows, int columns, const float*,
                               const std::int8_t* digits, const float* scales, const float* sums, float* y) {
    const std::size_t ahead = groupAhead(rowBytes);
    const std::size_t end = rowBytes * static_cast<std::size_t>(rows);
    int r = 0;
    for (; r + rowGroup <= rows; r += rowGroup) {
        const std::size_t at = rowBytes * static_cast<std::size_t>(r);
        dotGroups<rowGroup>(data + at, rowBytes, at + rowGroup * rowBytes + ahead <= end ? ahead : 0, digits, scales,
                            sums, columns, y + r);
    }
    for (; r < rows; ++r) {
        dotGroups<1>(data + rowBytes * static_cast<std::size_t>(r), rowBytes, r + 1 < rows ? rowBytes : 0, digits,
                     scales, sums, columns, y + r);
    }
}

// The lowest signed 8-bit digit of each value, and the values less it, shifted down by 8 bits.
PARLIX_AVX2 inline __m256i takeDigit(__m256i& values) {
    const __m256i offset = _mm256_set1_epi32(128);
    const __m256i digit =
        _mm256_sub_epi32(_mm256_and_si256(_mm256_add_epi32(values, offset), _mm256_set1_epi32(255)), offset);
    values = _mm256_srai_epi32(_mm256_sub_epi32(values, digit), 8);
    return digit;
}

// Four registers of eight 32-bit integers within 8 bits, as 32 bytes in their order.
PARLIX_AVX2 inline __m256i packBytes(const __m256i (&values)[4]) {
    const __m256i bytes =
        _mm256_packs_epi16(_mm256_packs_epi32(values[0], values[1]), _mm256_packs_epi32(values[2], values[3]));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

PARLIX_AVX2 inline float largestLane(__m256 v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

PARLIX_AVX2 void splitAvx2(const float* x, std::size_t count, std::int8_t* digits, float* scales, float* sums) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 largestFinite = _mm256_set1_ps(0x1.fffffep127f);
    for (std::size_t b = 0; b < count / blockValues; ++b, x += blockValues, digits += digitsPerBlock) {
        __m256 parts[4], largest = _mm256_setzero_ps();
        bool finite = true;
        for (int i = 0; i < 4; ++i) {
            parts[i] = _mm256_loadu_ps(x + std::size_t{8} * static_cast<std::size_t>(i));
            const __m256 a = _mm256_and_ps(parts[i], magnitude);
            // Ordered compares: a NaN is not finite either.
            finite = finite && _mm256_movemask_ps(_mm256_cmp_ps(a, largestFinite, _CMP_LE_OQ)) == 0xFF;
            largest = _mm256_max_ps(largest, a);
        }
        sums[b] = horizontalSum(_mm256_add_ps(_mm256_add_ps(parts[0], parts[1]), _mm256_add_ps(parts[2], parts[3])));
        const float m = largestLane(largest);
        if (!finite || m < RowKernels::smallestSplit) {
            std::memset(digits, 0, digitsPerBlock);
            scales[b] = finite ? 0.0f : std::numeric_limits<float>::quiet_NaN();
            continue;
        }
        scales[b] = m / RowKernels::splitRange;
        const __m256 inverse = _mm256_set1_ps(RowKernels::splitRange / m);
        __m256i high[4], middle[4], low[4];
        for (int i = 0; i < 4; ++i) {
            // Rounded to nearest with ties to even, the processor's default.
            high[i] = _mm256_cvtps_epi32(_mm256_mul_ps(parts[i], inverse));
            low[i] = takeDigit(high[i]);
            middle[i] = takeDigit(high[i]);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(digits), packBytes(high));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(digits + blockValues), packBytes(middle));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(digits + std::size_t{2} * blockValues), packBytes(low));
    }
}

// Rows of q5_1_planar from any other caller: the vector is split here first.
PARLIX_AVX2 void dotPlanarRows(const std::byte* data, std::size_t rowBytes, int rows, int columns, const float* x,
                               float* y) {
    const auto count = static_cast<std::size_t>(columns);
    std::vector<std::int8_t> digits(RowKernels::splitDigits(count));
    std::vector<float> scales(count / blockValues), sums(count / blockValues);
    splitAvx2(x, count, digits.data(), scales.data(), sums.data());
    dotPlanarAvx2(data, rowBytes, rows, columns, x, digits.data(), scales.data(), sums.data(), y);
}

PARLIX_AVX2 void dotAvx2(TensorType type, const std::byte* data, std::size_t rowBytes, int rows, int columns,
                         const float* x, float* y) {
    switch (type) {
    case TensorType::f32: return dotFloatRows(data, rowBytes, rows, columns, x, y);
    case TensorType::f16: return dotRows<dotHalf<rowGroup>, dotHalf<1>>(data, rowBytes, rows, columns, x, y);
    case TensorType::q4_0: return dotBlockRows<TensorType::q4_0>(data, rowBytes, rows, columns, x, y);
    case TensorType::q4_1: return dotBlockRows<TensorType::q4_1>(data, rowBytes, rows, columns, x, y);
    case TensorType::q5_0: return dotBlockRows<TensorType::q5_0>(data, rowBytes, rows, columns, x, y);
    case TensorType::q5_1: return dotBlockRows<TensorType::q5_1>(data, rowBytes, rows, columns, x, y);
    case TensorType::q8_0: return dotBlockRows<TensorType::q8_0>(data, rowBytes, rows, columns, x, y);
    case TensorType::q5_1_planar: return dotPlanarRows(data, rowBytes, rows, columns, x, y);
    }
}

// Columns in groups of 32 held in registers over all rows, prefetching the rows
// RowKernels::leastAhead on; then groups of 8, then single ones.
PARLIX_AVX2 void weightedSumAvx2(const std::uint16_t* rows, std::size_t rowStride, int count, int columns,
                                 const float* weights, float* out) {
    const auto* base = reinterpret_cast<const std::byte*>(rows);
    const std::size_t strideBytes = 2 * rowStride;
    const int rowsAhead = static_cast<int>(std::max<std::size_t>(1, RowKernels::leastAhead / strideBytes));
    int c = 0;
    for (; c + 32 <= columns; c += 32) {
        __m256 a0 = _mm256_loadu_ps(out + c), a1 = _mm256_loadu_ps(out + c + 8);
        __m256 a2 = _mm256_loadu_ps(out + c + 16), a3 = _mm256_loadu_ps(out + c + 24);
        const std::byte* p = base + 2 * static_cast<std::size_t>(c);
        for (int r = 0; r < count; ++r, p += strideBytes) {
            if (r + rowsAhead < count) prefetch(p + rowsAhead * strideBytes); // 32 values: one cache line
            const __m256 w = _mm256_set1_ps(weights[r]);
            a0 = _mm256_fmadd_ps(w, loadHalves(p), a0);
            a1 = _mm256_fmadd_ps(w, loadHalves(p + 16), a1);
            a2 = _mm256_fmadd_ps(w, loadHalves(p + 32), a2);
            a3 = _mm256_fmadd_ps(w, loadHalves(p + 48), a3);
        }
        _mm256_storeu_ps(out + c, a0);
        _mm256_storeu_ps(out + c + 8, a1);
        _mm256_storeu_ps(out + c + 16, a2);
        _mm256_storeu_ps(out + c + 24, a3);
    }
    for (; c + 8 <= columns; c += 8) {
        __m256 a = _mm256_loadu_ps(out + c);
        const std::byte* p = base + 2 * static_cast<std::size_t>(c);
        for (int r = 0; r < count; ++r, p += strideBytes)
            a = _mm256_fmadd_ps(_mm256_set1_ps(weights[r]), loadHalves(p), a);
        _mm256_storeu_ps(out + c, a);
    }
    for (; c < columns; ++c) {
        const std::byte* p = base + 2 * static_cast<std::size_t>(c);
        for (int r = 0; r < count; ++r, p += strideBytes)
            out[c] += weights[r] * halfAt(p);
    }
}

template <TensorType type> PARLIX_AVX2 void expandBlocks(const std::byte* data, std::size_t count, float* out) {
    constexpr bool isSigned = !hasMinimum(type);
    for (std::size_t first = 0; first < count; first += blockValues, data += tensorTypeBlockBytes(type)) {
        const __m256i q = blockBytes<type>(data);
        const __m128i low = _mm256_castsi256_si128(q), high = _mm256_extracti128_si256(q, 1);
        const __m256 scale = _mm256_set1_ps(halfAt(data));
        const __m256 minimum = _mm256_set1_ps(hasMinimum(type) ? halfAt(data + 2) : 0.0f);
        const __m128i groups[4] = {low, _mm_unpackhi_epi64(low, low), high, _mm_unpackhi_epi64(high, high)};
        for (int g = 0; g < 4; ++g)
            _mm256_storeu_ps(out + first + 8 * g, _mm256_fmadd_ps(eightValues<isSigned>(groups[g]), scale, minimum));
    }
}

PARLIX_AVX2 void expandHalves(const std::byte* data, std::size_t count, float* out) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(out + i, loadHalves(data + 2 * i));
    for (; i < count; ++i)
        out[i] = halfAt(data + 2 * i);
}

PARLIX_AVX2 void expandAvx2(TensorType type, const std::byte* data, std::size_t count, float* out) {
    switch (type) {
    case TensorType::f32: std::memcpy(out, data, count * sizeof(float)); return;
    case TensorType::f16: return expandHalves(data, count, out);
    case TensorType::q4_0: return expandBlocks<TensorType::q4_0>(data, count, out);
    case TensorType::q4_1: return expandBlocks<TensorType::q4_1>(data, count, out);
    case TensorType::q5_0: return expandBlocks<TensorType::q5_0>(data, count, out);
    case TensorType::q5_1: return expandBlocks<TensorType::q5_1>(data, count, out);
    case TensorType::q8_0: return expandBlocks<TensorType::q8_0>(data, count, out);
    case TensorType::q5_1_planar: return RowKernels::portable().expand(type, data, count, out);
    }
}

// e^x for x <= 0 (a larger x is not asked for): 2^n * e^r with n = round(x / ln 2) and
// |r| <= ln 2 / 2, e^r from its Taylor-like polynomial of degree 7 (relative error below
// 2e-7); x below -87.3 gives 0, as -infinity does, and a NaN stays NaN.
PARLIX_AVX2 inline __m256 exponential(__m256 x) {
    const __m256 underflow = _mm256_cmp_ps(x, _mm256_set1_ps(-87.3f), _CMP_LT_OQ);
    x = _mm256_max_ps(_mm256_set1_ps(-87.3f), x); // the second operand when one is NaN
    const __m256 n =
        _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // r = x - n ln 2, with ln 2 in two parts so that the product is exact enough.
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.0f / 5040);
    for (const float c : {1.0f / 720, 1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f})
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c));
    const __m256i power = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_andnot_ps(underflow, _mm256_mul_ps(p, _mm256_castsi256_ps(power)));
}

// The sum of e^(values[i] - shift), each term written to `terms` unless that is null: float32
// partial sums of at most 1024 terms each, gathered in double.
PARLIX_AVX2 double exponentialsInto(const float* values, std::size_t count, float shift, float* terms) {
    const __m256 offset = _mm256_set1_ps(shift);
    __m256 partial = _mm256_setzero_ps();
    double sum = 0.0;
    std::size_t i = 0;
    for (std::size_t chunk = 0; i + 8 <= count; i += 8) {
        const __m256 term = exponential(_mm256_sub_ps(_mm256_loadu_ps(values + i), offset));
        if (terms) _mm256_storeu_ps(terms + i, term);
        partial = _mm256_add_ps(partial, term);
        if (++chunk % 128 == 0) {
            sum += horizontalSum(partial);
            partial = _mm256_setzero_ps();
        }
    }
    sum += horizontalSum(partial);
    for (; i < count; ++i) {
        const float term = std::exp(values[i] - shift);
        if (terms) terms[i] = term;
        sum += term;
    }
    return sum;
}

PARLIX_AVX2 double sumExpAvx2(const float* values, std::size_t count, float shift) {
    return exponentialsInto(values, count, shift, nullptr);
}

PARLIX_AVX2 double exponentialsAvx2(float* values, std::size_t count, float shift) {
    return exponentialsInto(values, count, shift, values);
}

// GELU through erf(z) = 1 - q(t) e^(-z^2) for z >= 0, t = 1 / (1 + p z), q of degree 5 (the
// classic rational approximation, absolute error below 1.5e-7), odd in z. For x < 0 the factor
// 1 + erf(z) is q(t) e^(-z^2) itself, with no cancellation.
PARLIX_AVX2 inline __m256 gelu(__m256 x) {
    const __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(0.70710678f));
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), z);
    const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f),
                                   _mm256_fmadd_ps(magnitude, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
    __m256 q = _mm256_set1_ps(1.061405429f);
    for (const float c : {-1.453152027f, 1.421413741f, -0.284496736f, 0.254829592f})
        q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(c));
    q = _mm256_mul_ps(_mm256_mul_ps(q, t), exponential(_mm256_mul_ps(_mm256_sub_ps(_mm256_setzero_ps(), z), z)));
    // 1 + erf(z): 2 - q for z >= 0, q below; a NaN takes the second branch and stays NaN.
    const __m256 positive = _mm256_cmp_ps(z, _mm256_setzero_ps(), _CMP_GE_OQ);
    const __m256 factor = _mm256_blendv_ps(q, _mm256_sub_ps(_mm256_set1_ps(2.0f), q), positive);
    return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), factor);
}

PARLIX_AVX2 void geluAvx2(float* values, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(values + i, gelu(_mm256_loadu_ps(values + i)));
    RowKernels::portable().gelu(values + i, count - i);
}

// AVX2, FMA and F16C, with the 256-bit registers saved by the system.
bool processorRunsAvx2() {
    const auto& features = accelerate::ProcessorFeatures::detected();
    return features.avx2 && features.fma && features.f16c;
}

} // namespace

const RowKernels* RowKernels::avx2() {
    const RowKernels& portable = RowKernels::portable();
    static const RowKernels kernels{dotAvx2,    dotPlanarAvx2,   splitAvx2,  weightedSumAvx2,
                                    expandAvx2, portable.toHalf, sumExpAvx2, exponentialsAvx2,
                                    geluAvx2,   "avx2",          true};
    static const bool available = processorRunsAvx2();
    return available ? &kernels : nullptr;
}

} // namespace platform::whisper

#else

namespace platform::whisper {

const RowKernels* RowKernels::avx2() { return nullptr; }

} // namespace platform::whisper

#endif
