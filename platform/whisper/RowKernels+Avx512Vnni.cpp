// The AVX-512 set with integer dot products: the AVX-512 set, with rows of q5_1_planar
// multiplied through the byte dot-product instruction (VNNI). Two blocks' 64 values widen into
// bytes in two or three instructions (their low four bits masked or shifted out of the planar
// bytes, the fifth added through a mask register), and one instruction multiplies all 64 with
// one digit of the split vector and adds them four by four. The three digits' sums of a block
// join exactly in 32 bits (the high digit's sum shifted up by 16 bits, the middle one's by 8),
// so a block costs one conversion to float32 and one multiply-add with its two scales. Every
// function carries its own target attribute, as in the other sets.
#include "platform/whisper/RowKernels.hpp"

#include "platform/accelerate/ProcessorFeatures.hpp"

#if defined(__x86_64__) || defined(__i386__)

// This compiler's AVX-512 intrinsics start some results from a deliberately undefined register,
// which its uninitialised-value warnings report once inlined into functions of this target.
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstring>
#include <limits>
#include <vector>

#define PARLIX_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")))

namespace platform::whisper {
namespace {

constexpr int blockValues = 32;
constexpr int groupValues = 128; // one group of q5_1_planar: four blocks
constexpr std::size_t groupBytes = 96;
constexpr std::size_t fifthBitsAt = 64, scalesAt = 80; // within a group; the minima follow the scales
constexpr std::size_t digitsPerBlock = std::size_t{3} * blockValues;

PARLIX_AVX512_VNNI inline float horizontalSum(__m512 v) {
    const __m256 halves =
        _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_castps512_ps256(_mm512_shuffle_f32x4(v, v, 0x4E)));
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(halves), _mm256_extractf128_ps(halves, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

PARLIX_AVX512_VNNI inline float horizontalSum(__m128 s) {
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

PARLIX_AVX512_VNNI inline void prefetch(const std::byte* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}

// Digit `level` (0 high, 1 middle, 2 low) of blocks `block` and `block` + 1, one per half.
PARLIX_AVX512_VNNI inline __m512i pairDigits(const std::int8_t* digits, std::size_t block, std::size_t level) {
    const std::int8_t* first = digits + block * digitsPerBlock + level * blockValues;
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + digitsPerBlock));
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

// Per lane, four products of a pair of blocks' integers `q` with the digits, joined into one
// 32-bit sum: ((high << 8) + middle) << 8 + low. A lane's sum of four products of an integer
// below 32 and a digit of at most 128 in magnitude is below 2^14, so the join stays below 2^30.
PARLIX_AVX512_VNNI inline __m512i pairProducts(__m512i q, const __m512i (&digits)[3]) {
    __m512i sum = _mm512_dpbusd_epi32(_mm512_setzero_si512(), q, digits[0]);
    sum = _mm512_dpbusd_epi32(_mm512_slli_epi32(sum, 8), q, digits[1]);
    return _mm512_dpbusd_epi32(_mm512_slli_epi32(sum, 8), q, digits[2]);
}

// Rows go `rowGroup` at a time, sharing the loads of the vector's digits; each row adds in the
// order it would alone.
constexpr int rowGroup = 4;

// Per pair of blocks: their scales times the products of their integers with the digits; per
// group: its four minima times the blocks' sums of x. `n` rows from `row`, `rowBytes` apart.
template <int n>
PARLIX_AVX512_VNNI void dotGroups(const std::byte* row, std::size_t rowBytes, std::size_t ahead,
                                  const std::int8_t* digits, const float* xScales, const float* sums, int columns,
                                  float* y) {
    // A pair's two blocks take their scales from lanes 0 and 1 (the first pair of a group) or 2
    // and 3 (the second), eight lanes each.
    const __m512i pairScales[2] = {_mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
                                   _mm512_setr_epi32(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3)};
    const __m512i lowBits = _mm512_set1_epi8(0xF), fifthBit = _mm512_set1_epi8(16);
    __m512 total[n];
    __m128 minima[n];
    for (int r = 0; r < n; ++r) {
        total[r] = _mm512_setzero_ps();
        minima[r] = _mm_setzero_ps();
    }
    for (int g = 0; g < columns / groupValues; ++g) {
        const std::byte* group = row + groupBytes * static_cast<std::size_t>(g);
        const std::size_t firstBlock = std::size_t{4} * static_cast<std::size_t>(g);
        const __m128 blockSums = _mm_loadu_ps(sums + firstBlock);
        const __m128 blockScales = _mm_loadu_ps(xScales + firstBlock);
        __m512i nibbles[n];
        __m512 scales[n]; // in lanes 0 to 3: the blocks' scales times the vector's
        for (int r = 0; r < n; ++r) {
            const std::byte* at = group + rowBytes * static_cast<std::size_t>(r);
            prefetch(at + ahead);
            prefetch(at + ahead + 64);
            nibbles[r] = _mm512_loadu_si512(at);
            const __m256 scalesAndMinima =
                _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + scalesAt)));
            scales[r] = _mm512_castps128_ps512(_mm_mul_ps(_mm256_castps256_ps128(scalesAndMinima), blockScales));
            minima[r] = _mm_fmadd_ps(_mm256_extractf128_ps(scalesAndMinima, 1), blockSums, minima[r]);
        }
        for (int pair = 0; pair < 2; ++pair) {
            const auto block = firstBlock + 2 * static_cast<std::size_t>(pair);
            const __m512i pairDigitsOfX[3] = {pairDigits(digits, block, 0), pairDigits(digits, block, 1),
                                              pairDigits(digits, block, 2)};
            for (int r = 0; r < n; ++r) {
                const __m512i low = pair == 0 ? nibbles[r] : _mm512_srli_epi16(nibbles[r], 4);
                std::uint64_t fifth;
                std::memcpy(&fifth,
                            group + rowBytes * static_cast<std::size_t>(r) + fifthBitsAt +
                                std::size_t{8} * static_cast<std::size_t>(pair),
                            sizeof fifth);
                __m512i q = _mm512_and_si512(low, lowBits);
                q = _mm512_mask_add_epi8(q, static_cast<__mmask64>(fifth), q, fifthBit);
                const __m512 products = _mm512_cvtepi32_ps(pairProducts(q, pairDigitsOfX));
                total[r] = _mm512_fmadd_ps(products, _mm512_permutexvar_ps(pairScales[pair], scales[r]), total[r]);
            }
        }
    }
    for (int r = 0; r < n; ++r)
        y[r] = horizontalSum(total[r]) + horizontalSum(minima[r]);
}

PARLIX_AVX512_VNNI void dotPlanarVnni(const std::byte* data, std::size_t rowBytes, int rows, int columns, const float*,
                                      const std::int8_t* digits, const float* scales, const float* sums, float* y) {
    int r = 0;
    for (; r + rowGroup <= rows; r += rowGroup) {
        // Two groups of rows on, as in the other sets.
        const std::size_t ahead = r + 3 * rowGroup <= rows ? 2 * static_cast<std::size_t>(rowGroup) * rowBytes : 0;
        dotGroups<rowGroup>(data + rowBytes * static_cast<std::size_t>(r), rowBytes, ahead, digits, scales, sums,
                            columns, y + r);
    }
    for (; r < rows; ++r) {
        dotGroups<1>(data + rowBytes * static_cast<std::size_t>(r), rowBytes, r + 1 < rows ? rowBytes : 0, digits,
                     scales, sums, columns, y + r);
    }
}

// The lowest signed 8-bit digit of each value, and the values less it, shifted down by 8 bits.
PARLIX_AVX512_VNNI inline __m512i takeDigit(__m512i& values) {
    const __m512i offset = _mm512_set1_epi32(128);
    const __m512i digit =
        _mm512_sub_epi32(_mm512_and_si512(_mm512_add_epi32(values, offset), _mm512_set1_epi32(255)), offset);
    values = _mm512_srai_epi32(_mm512_sub_epi32(values, digit), 8);
    return digit;
}

PARLIX_AVX512_VNNI void splitVnni(const float* x, std::size_t count, std::int8_t* digits, float* scales, float* sums) {
    const __m512 magnitude = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
    for (std::size_t b = 0; b < count / blockValues; ++b, x += blockValues, digits += digitsPerBlock) {
        const __m512 halves[2] = {_mm512_loadu_ps(x), _mm512_loadu_ps(x + 16)};
        sums[b] = horizontalSum(_mm512_add_ps(halves[0], halves[1]));
        const __m512 a0 = _mm512_and_ps(halves[0], magnitude), a1 = _mm512_and_ps(halves[1], magnitude);
        // Ordered compares: a NaN is not finite either.
        const bool finite = _mm512_cmp_ps_mask(a0, _mm512_set1_ps(0x1.fffffep127f), _CMP_LE_OQ) == 0xFFFF &&
                            _mm512_cmp_ps_mask(a1, _mm512_set1_ps(0x1.fffffep127f), _CMP_LE_OQ) == 0xFFFF;
        const float largest = _mm512_reduce_max_ps(_mm512_max_ps(a0, a1));
        if (!finite || largest < RowKernels::smallestSplit) {
            std::memset(digits, 0, digitsPerBlock);
            scales[b] = finite ? 0.0f : std::numeric_limits<float>::quiet_NaN();
            continue;
        }
        scales[b] = largest / RowKernels::splitRange;
        const __m512 inverse = _mm512_set1_ps(RowKernels::splitRange / largest);
        for (int h = 0; h < 2; ++h) {
            // Rounded to nearest with ties to even, the processor's default.
            __m512i values = _mm512_cvtps_epi32(_mm512_mul_ps(halves[h], inverse));
            const __m512i low = takeDigit(values), middle = takeDigit(values);
            const std::size_t at = std::size_t{16} * static_cast<std::size_t>(h);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(digits + at), _mm512_cvtepi32_epi8(values));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(digits + blockValues + at), _mm512_cvtepi32_epi8(middle));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(digits + std::size_t{2} * blockValues + at),
                             _mm512_cvtepi32_epi8(low));
        }
    }
}

// Any other caller's vector is split here first.
PARLIX_AVX512_VNNI void dotVnni(TensorType type, const std::byte* data, std::size_t rowBytes, int rows, int columns,
                                const float* x, float* y) {
    if (type != TensorType::q5_1_planar) return RowKernels::avx512()->dot(type, data, rowBytes, rows, columns, x, y);
    const auto count = static_cast<std::size_t>(columns);
    std::vector<std::int8_t> digits(RowKernels::splitDigits(count));
    std::vector<float> scales(count / blockValues), sums(count / blockValues);
    splitVnni(x, count, digits.data(), scales.data(), sums.data());
    dotPlanarVnni(data, rowBytes, rows, columns, x, digits.data(), scales.data(), sums.data(), y);
}

bool processorRunsVnni() { return accelerate::ProcessorFeatures::detected().avx512Vnni; }

} // namespace

const RowKernels* RowKernels::avx512Vnni() {
    static const RowKernels* const kernels = []() -> const RowKernels* {
        const RowKernels* base = avx512();
        if (base == nullptr || !processorRunsVnni()) return nullptr;
        static const RowKernels set{dotVnni,      dotPlanarVnni, splitVnni,    base->weightedSum,
                                    base->expand, base->toHalf,  base->sumExp, base->exponentials,
                                    base->gelu,   "avx512vnni",  true};
        return &set;
    }();
    return kernels;
}

} // namespace platform::whisper

#else

namespace platform::whisper {

const RowKernels* RowKernels::avx512Vnni() { return nullptr; }

} // namespace platform::whisper

#endif
