// The AVX-512 set with bfloat16 products: the AVX-512 set, with rows of q5_1_planar multiplied
// through the bfloat16 dot-product instruction. A block's 32 values widen in two or three
// instructions (its low four bits shifted out of the planar words, the fifth added through a
// mask register, the integers looked up as bfloat16), and 32 products are one instruction.
// The vector goes in as three bfloat16 parts whose sum holds each value to within 2^-24 of
// it, so the three products of a block add up what one float32 product would, at about twice
// the speed of the float32 block kernels. Every function carries its own target attribute, as
// in the other sets.
#include "platform/whisper/RowKernels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
// This compiler's AVX-512 intrinsics start some results from a deliberately undefined register,
// which its uninitialised-value warnings report once inlined into functions of this target.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#define PARLIX_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16,avx2,fma,f16c")))

namespace platform::whisper {
namespace {

constexpr int blockValues = 32;
constexpr int groupValues = 128; // one group of q5_1_planar: four blocks
constexpr std::size_t groupBytes = 96;
constexpr std::size_t fifthBitsAt = 64, scalesAt = 80; // within a group; the minima follow the scales
constexpr std::size_t partsPerBlock = std::size_t{3} * blockValues;

PARLIX_AVX512_BF16 inline float horizontalSum(__m512 v) {
    const __m256 halves =
        _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_castps512_ps256(_mm512_shuffle_f32x4(v, v, 0x4E)));
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(halves), _mm256_extractf128_ps(halves, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

PARLIX_AVX512_BF16 inline float horizontalSum(__m128 s) {
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// The bfloat16 bits of the integers 0 to 31, in word i the integer i: a block's values index it.
PARLIX_AVX512_BF16 inline __m512i integerTable() {
    const __m512 low = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512 high = _mm512_add_ps(low, _mm512_set1_ps(16.0f));
    return reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(high, low));
}

// 16 bfloat16 values as float32.
PARLIX_AVX512_BF16 inline __m512 widen(__m256i halves) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(halves), 16));
}

PARLIX_AVX512_BF16 inline __m512i loadWords(const void* p) { return _mm512_loadu_si512(p); }

PARLIX_AVX512_BF16 inline void prefetch(const std::byte* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}

// The 32 values of block `k` of a group (its planar words in `nibbles`, its fifth bits at
// `fifth`) as bfloat16 integers.
template <int k>
PARLIX_AVX512_BF16 inline __m512i blockIntegers(__m512i nibbles, const std::byte* fifth, __m512i table) {
    __m512i low = k == 0 ? nibbles : _mm512_srli_epi16(nibbles, 4 * k);
    if constexpr (k < 3) low = _mm512_and_si512(low, _mm512_set1_epi16(0xF));
    std::uint32_t bits;
    std::memcpy(&bits, fifth + std::size_t{4} * k, sizeof bits);
    const __m512i value = _mm512_mask_add_epi16(low, static_cast<__mmask32>(bits), low, _mm512_set1_epi16(16));
    return _mm512_permutexvar_epi16(value, table);
}

// Rows go `rowGroup` at a time, sharing the loads of the vector's parts; each row adds in the
// order it would alone.
constexpr int rowGroup = 4;

// Columns of a row taken per pass: the scales of a pass's blocks wait on the stack, and its
// groups of `rowGroup` rows stay in the first-level cache from the first look to the second.
constexpr int passColumns = 2048;
constexpr int passBlocks = passColumns / blockValues;

// Adds scale * (q . x) of block `k` of a group to each row's total: the dot product of its
// integers with the three parts of x, which all `n` rows share.
template <int k, int n>
PARLIX_AVX512_BF16 inline void addBlock(const std::byte* group, std::size_t rowBytes, const __m512i (&nibbles)[n],
                                        const float* scales, const std::uint16_t* blockParts, __m512i table,
                                        __m512 (&total)[n]) {
    const std::uint16_t* p = blockParts + k * partsPerBlock;
    const auto high = reinterpret_cast<__m512bh>(loadWords(p));
    const auto middle = reinterpret_cast<__m512bh>(loadWords(p + blockValues));
    const auto low = reinterpret_cast<__m512bh>(loadWords(p + std::size_t{2} * blockValues));
    for (int r = 0; r < n; ++r) {
        const std::byte* fifth = group + rowBytes * static_cast<std::size_t>(r) + fifthBitsAt;
        const auto q = reinterpret_cast<__m512bh>(blockIntegers<k>(nibbles[r], fifth, table));
        __m512 sum = _mm512_dpbf16_ps(_mm512_setzero_ps(), q, high);
        sum = _mm512_dpbf16_ps(sum, q, middle);
        sum = _mm512_dpbf16_ps(sum, q, low);
        total[r] = _mm512_fmadd_ps(sum, _mm512_set1_ps(scales[r * passBlocks + k]), total[r]);
    }
}

// Per block: scale * (q . x), the dot product of its integers with the three parts of x; per
// group: its four minima times the blocks' sums of x. `n` rows from `row`, `rowBytes` apart.
// Each pass first converts the scales of its blocks (and adds the minima's share), so the
// products take each scale straight from memory.
template <int n>
PARLIX_AVX512_BF16 void dotGroups(const std::byte* row, std::size_t rowBytes, std::size_t ahead,
                                  const std::uint16_t* parts, const float* sums, int columns, float* y) {
    const __m512i table = integerTable();
    __m512 total[n];
    __m128 minima[n];
    for (int r = 0; r < n; ++r) {
        total[r] = _mm512_setzero_ps();
        minima[r] = _mm_setzero_ps();
    }
    alignas(64) float scales[n * passBlocks];
    for (int start = 0; start < columns; start += passColumns) {
        const int groups = (std::min(columns, start + passColumns) - start) / groupValues;
        const std::byte* first = row + static_cast<std::size_t>(start / groupValues) * groupBytes;
        for (int g = 0; g < groups; ++g) {
            const __m128 blockSums = _mm_loadu_ps(sums + static_cast<std::size_t>(start / blockValues + 4 * g));
            for (int r = 0; r < n; ++r) {
                const std::byte* group = first + rowBytes * static_cast<std::size_t>(r) + groupBytes * g;
                prefetch(group + ahead);
                prefetch(group + ahead + 64);
                const __m256 values =
                    _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group + scalesAt)));
                _mm_store_ps(scales + r * passBlocks + 4 * g, _mm256_castps256_ps128(values));
                minima[r] = _mm_fmadd_ps(_mm256_extractf128_ps(values, 1), blockSums, minima[r]);
            }
        }
        for (int g = 0; g < groups; ++g) {
            const std::byte* group = first + groupBytes * g;
            __m512i nibbles[n];
            for (int r = 0; r < n; ++r)
                nibbles[r] = loadWords(group + rowBytes * static_cast<std::size_t>(r));
            const std::uint16_t* blockParts =
                parts + static_cast<std::size_t>(start / blockValues + 4 * g) * partsPerBlock;
            const float* groupScales = scales + 4 * g;
            addBlock<0, n>(group, rowBytes, nibbles, groupScales, blockParts, table, total);
            addBlock<1, n>(group, rowBytes, nibbles, groupScales, blockParts, table, total);
            addBlock<2, n>(group, rowBytes, nibbles, groupScales, blockParts, table, total);
            addBlock<3, n>(group, rowBytes, nibbles, groupScales, blockParts, table, total);
        }
    }
    for (int r = 0; r < n; ++r)
        y[r] = horizontalSum(total[r]) + horizontalSum(minima[r]);
}

PARLIX_AVX512_BF16 void dotPlanarBf16(const std::byte* data, std::size_t rowBytes, int rows, int columns, const float*,
                                      const std::uint16_t* parts, const float* sums, float* y) {
    int r = 0;
    for (; r + rowGroup <= rows; r += rowGroup) {
        // Two groups of rows on, as in the other sets.
        const std::size_t ahead = r + 3 * rowGroup <= rows ? 2 * static_cast<std::size_t>(rowGroup) * rowBytes : 0;
        dotGroups<rowGroup>(data + rowBytes * static_cast<std::size_t>(r), rowBytes, ahead, parts, sums, columns,
                            y + r);
    }
    for (; r < rows; ++r) {
        dotGroups<1>(data + rowBytes * static_cast<std::size_t>(r), rowBytes, r + 1 < rows ? rowBytes : 0, parts, sums,
                     columns, y + r);
    }
}

// v limited to the largest bfloat16, so that a high part is that rather than the infinity its
// rounding would reach; a NaN, the second operand of min and max, passes.
PARLIX_AVX512_BF16 inline __m512 withinBfloat16(__m512 v) {
    return _mm512_max_ps(_mm512_set1_ps(-0x1.fep127f), _mm512_min_ps(_mm512_set1_ps(0x1.fep127f), v));
}

PARLIX_AVX512_BF16 void splitBf16(const float* x, std::size_t count, std::uint16_t* parts, float* sums) {
    for (std::size_t b = 0; b < count / blockValues; ++b, x += blockValues, parts += partsPerBlock) {
        __m512 first = _mm512_loadu_ps(x), second = _mm512_loadu_ps(x + 16);
        sums[b] = horizontalSum(_mm512_add_ps(first, second));
        for (int level = 0; level < 3; ++level) {
            const auto part = reinterpret_cast<__m512i>(
                level == 0 ? _mm512_cvtne2ps_pbh(withinBfloat16(second), withinBfloat16(first))
                           : _mm512_cvtne2ps_pbh(second, first));
            _mm512_storeu_si512(parts + static_cast<std::size_t>(level) * blockValues, part);
            first = _mm512_sub_ps(first, widen(_mm512_castsi512_si256(part)));
            second = _mm512_sub_ps(second, widen(_mm512_extracti64x4_epi64(part, 1)));
        }
    }
}

// Any other caller's vector is split here first.
PARLIX_AVX512_BF16 void dotBf16(TensorType type, const std::byte* data, std::size_t rowBytes, int rows, int columns,
                                const float* x, float* y) {
    if (type != TensorType::q5_1_planar) return RowKernels::avx512()->dot(type, data, rowBytes, rows, columns, x, y);
    const auto count = static_cast<std::size_t>(columns);
    std::vector<std::uint16_t> parts(RowKernels::splitParts(count));
    std::vector<float> sums(count / blockValues);
    splitBf16(x, count, parts.data(), sums.data());
    dotPlanarBf16(data, rowBytes, rows, columns, x, parts.data(), sums.data(), y);
}

// AVX512_BF16: CPUID leaf 7, sub-leaf 1, EAX bit 5.
bool processorRunsBf16() {
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(7, 1, a, b, c, d);
    return (a & (1u << 5)) != 0;
}

} // namespace

const RowKernels* RowKernels::avx512Bf16() {
    static const RowKernels* const kernels = []() -> const RowKernels* {
        const RowKernels* base = avx512();
        if (base == nullptr || !processorRunsBf16()) return nullptr;
        static const RowKernels set{dotBf16,      dotPlanarBf16, splitBf16,    base->weightedSum,
                                    base->expand, base->toHalf,  base->sumExp, base->exponentials,
                                    base->gelu,   "avx512bf16",  true};
        return &set;
    }();
    return kernels;
}

} // namespace platform::whisper

#else

namespace platform::whisper {

const RowKernels* RowKernels::avx512Bf16() { return nullptr; }

} // namespace platform::whisper

#endif
