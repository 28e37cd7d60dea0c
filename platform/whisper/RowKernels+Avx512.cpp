// The AVX-512 set of the row kernels: the dot products and weighted sums over 512-bit registers,
// the rest taken from the AVX2 set. The block kernels widen the 32 values of a block straight
// into two registers of 16 integers (the fifth bits set through a mask register), so a block
// costs about half the instructions of the AVX2 kernels. As there, every function carries its own
// target attribute, so no inline function of a shared header is emitted here with instructions
// an older processor lacks.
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

#include <algorithm>
#include <cstring>

#define PARLIX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))

namespace platform::whisper {
namespace {

constexpr int blockValues = 32;

// The float16 value at `p` in all 16 lanes: a broadcast load and one conversion.
PARLIX_AVX512 inline __m512 broadcastHalf(const std::byte* p) {
    std::uint16_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return _mm512_cvtph_ps(_mm256_set1_epi16(static_cast<short>(bits)));
}

// 16 float16 values as float32.
PARLIX_AVX512 inline __m512 loadHalves(const std::byte* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// As loadHalves, reading only the values `mask` selects (the others are zero).
PARLIX_AVX512 inline __m512 loadHalves(const std::byte* p, __mmask16 mask) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, p));
}

// The sum of the 16 lanes, in a fixed order.
PARLIX_AVX512 inline float horizontalSum(__m512 v) {
    const __m256 halves =
        _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_castps512_ps256(_mm512_shuffle_f32x4(v, v, 0x4E)));
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(halves), _mm256_extractf128_ps(halves, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

constexpr bool hasMinimum(TensorType type) { return type == TensorType::q4_1 || type == TensorType::q5_1; }

// The 32 values of a block (before scaling) as float32, values 0-15 in `low` and 16-31 in `high`:
// signed for the kinds centred on zero, unsigned for the "_1" kinds.
template <TensorType type> PARLIX_AVX512 inline void blockValuesOf(const std::byte* p, __m512& low, __m512& high) {
    if constexpr (type == TensorType::q8_0) {
        low = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2))));
        high = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 18))));
    } else {
        constexpr bool fiveBits = type == TensorType::q5_0 || type == TensorType::q5_1;
        p += hasMinimum(type) ? 4 : 2;
        std::uint32_t fifth = 0;
        if constexpr (fiveBits) {
            std::memcpy(&fifth, p, sizeof fifth);
            p += 4;
        }
        // Byte j holds value j in its low half and value j + 16 in its high half.
        const __m512i bytes = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        __m512i a = _mm512_and_si512(bytes, _mm512_set1_epi32(0x0F));
        __m512i b = _mm512_srli_epi32(bytes, 4);
        if constexpr (fiveBits) {
            const __m512i sixteen = _mm512_set1_epi32(16);
            a = _mm512_mask_or_epi32(a, static_cast<__mmask16>(fifth), a, sixteen);
            b = _mm512_mask_or_epi32(b, static_cast<__mmask16>(fifth >> 16), b, sixteen);
        }
        if constexpr (!hasMinimum(type)) {
            const __m512i offset = _mm512_set1_epi32(fiveBits ? 16 : 8);
            a = _mm512_sub_epi32(a, offset);
            b = _mm512_sub_epi32(b, offset);
        }
        low = _mm512_cvtepi32_ps(a);
        high = _mm512_cvtepi32_ps(b);
    }
}

// Asks for the cache line at `p`: the dot products prefetch rows ahead of them as the AVX2 set's
// do (where the reasons are given), here two groups on.
PARLIX_AVX512 inline void prefetch(const std::byte* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }

// Rows of a product go `rowGroup` at a time: each row keeps its own accumulator and adds in
// exactly the order it would alone, but the independent chains of several rows hide the
// latency of the multiply-adds and share the loads of x.
constexpr int rowGroup = 4;

// Prefetches reach at least RowKernels::leastAhead on (about 2% of a decoded token on eight threads).
constexpr std::size_t leastAhead = RowKernels::leastAhead;

// Per block: scale * (q . x), plus minimum * sum(x) for the "_1" kinds; all in float32 on the
// exact stored values. `n` rows, the first at `row` and each `rowBytes` after the previous.
template <TensorType type, int n>
PARLIX_AVX512 void dotBlocks(const std::byte* row, std::size_t rowBytes, std::size_t ahead, const float* x, int columns,
                             float* y) {
    constexpr std::size_t bytes = tensorTypeBlockBytes(type);
    __m512 total[n];
    for (int k = 0; k < n; ++k)
        total[k] = _mm512_setzero_ps();
    for (int first = 0; first < columns; first += blockValues, row += bytes) {
        const __m512 x0 = _mm512_loadu_ps(x + first), x1 = _mm512_loadu_ps(x + first + 16);
        for (int k = 0; k < n; ++k) {
            const std::byte* block = row + rowBytes * static_cast<std::size_t>(k);
            prefetch(block + ahead);
            __m512 low, high;
            blockValuesOf<type>(block, low, high);
            const __m512 sum = _mm512_fmadd_ps(high, x1, _mm512_mul_ps(low, x0));
            total[k] = _mm512_fmadd_ps(broadcastHalf(block), sum, total[k]);
            if constexpr (hasMinimum(type))
                total[k] = _mm512_fmadd_ps(broadcastHalf(block + 2), _mm512_add_ps(x0, x1), total[k]);
        }
    }
    for (int k = 0; k < n; ++k)
        y[k] = horizontalSum(total[k]);
}

// 16 values of float16 or float32 (`half`) as float32; `mask` selects the ones read.
template <bool half> PARLIX_AVX512 inline __m512 loadPlain(const std::byte* p, __mmask16 mask) {
    if constexpr (half) {
        return mask == 0xFFFF ? loadHalves(p) : loadHalves(p, mask);
    } else {
        return _mm512_maskz_loadu_ps(mask, p);
    }
}

// Rows of float16 or float32 (`half`), 32 values a step in two chains, the tail through masks.
template <bool half, int n>
PARLIX_AVX512 void dotPlain(const std::byte* row, std::size_t rowBytes, std::size_t ahead, const float* x, int columns,
                            float* y) {
    constexpr std::size_t valueBytes = half ? 2 : 4;
    const auto at = [&](int k, int i) {
        return row + rowBytes * static_cast<std::size_t>(k) + valueBytes * static_cast<std::size_t>(i);
    };
    __m512 a[n], b[n];
    for (int k = 0; k < n; ++k)
        a[k] = b[k] = _mm512_setzero_ps();
    int i = 0;
    for (; i + 32 <= columns; i += 32) {
        const __m512 x0 = _mm512_loadu_ps(x + i), x1 = _mm512_loadu_ps(x + i + 16);
        for (int k = 0; k < n; ++k) {
            prefetch(at(k, i) + ahead);
            a[k] = _mm512_fmadd_ps(loadPlain<half>(at(k, i), 0xFFFF), x0, a[k]);
            b[k] = _mm512_fmadd_ps(loadPlain<half>(at(k, i + 16), 0xFFFF), x1, b[k]);
        }
    }
    for (; i < columns; i += 16) {
        const int left = columns - i;
        const auto mask = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1);
        const __m512 xs = _mm512_maskz_loadu_ps(mask, x + i);
        for (int k = 0; k < n; ++k)
            a[k] = _mm512_fmadd_ps(loadPlain<half>(at(k, i), mask), xs, a[k]);
    }
    for (int k = 0; k < n; ++k)
        y[k] = horizontalSum(_mm512_add_ps(a[k], b[k]));
}

// The rows in groups of `rowGroup` through `group`, then one at a time through `single`, each
// told how far on the rows to prefetch start.
template <void (*group)(const std::byte*, std::size_t, std::size_t, const float*, int, float*),
          void (*single)(const std::byte*, std::size_t, std::size_t, const float*, int, float*)>
PARLIX_AVX512 void dotRows(const std::byte* data, std::size_t rowBytes, int rows, int columns, const float* x,
                           float* y) {
    // At least two groups on: a group of blocks is soon multiplied, one group's time is too little to fetch.
    const std::size_t ahead = std::max(2 * static_cast<std::size_t>(rowGroup) * rowBytes, leastAhead);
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
PARLIX_AVX512 void dotBlockRows(const std::byte* data, std::size_t rowBytes, int rows, int columns, const float* x,
                                float* y) {
    dotRows<dotBlocks<type, rowGroup>, dotBlocks<type, 1>>(data, rowBytes, rows, columns, x, y);
}

template <bool half>
PARLIX_AVX512 void dotPlainRows(const std::byte* data, std::size_t rowBytes, int rows, int columns, const float* x,
                                float* y) {
    dotRows<dotPlain<half, rowGroup>, dotPlain<half, 1>>(data, rowBytes, rows, columns, x, y);
}

PARLIX_AVX512 void dotAvx512(TensorType type, const std::byte* data, std::size_t rowBytes, int rows, int columns,
                             const float* x, float* y) {
    switch (type) {
    case TensorType::f32: return dotPlainRows<false>(data, rowBytes, rows, columns, x, y);
    case TensorType::f16: return dotPlainRows<true>(data, rowBytes, rows, columns, x, y);
    case TensorType::q4_0: return dotBlockRows<TensorType::q4_0>(data, rowBytes, rows, columns, x, y);
    case TensorType::q4_1: return dotBlockRows<TensorType::q4_1>(data, rowBytes, rows, columns, x, y);
    case TensorType::q5_0: return dotBlockRows<TensorType::q5_0>(data, rowBytes, rows, columns, x, y);
    case TensorType::q5_1: return dotBlockRows<TensorType::q5_1>(data, rowBytes, rows, columns, x, y);
    case TensorType::q8_0: return dotBlockRows<TensorType::q8_0>(data, rowBytes, rows, columns, x, y);
    case TensorType::q5_1_planar: return RowKernels::avx2()->dot(type, data, rowBytes, rows, columns, x, y);
    }
}

// Columns in groups of 64 held in registers over all rows (one head of the base dimensions in
// one pass), prefetching the rows leastAhead on; then groups of 16, then the tail through a mask.
PARLIX_AVX512 void weightedSumAvx512(const std::uint16_t* rows, std::size_t rowStride, int count, int columns,
                                     const float* weights, float* out) {
    const auto* base = reinterpret_cast<const std::byte*>(rows);
    const std::size_t strideBytes = 2 * rowStride;
    const int rowsAhead = static_cast<int>(std::max<std::size_t>(1, leastAhead / strideBytes));
    int c = 0;
    for (; c + 64 <= columns; c += 64) {
        __m512 a0 = _mm512_loadu_ps(out + c), a1 = _mm512_loadu_ps(out + c + 16);
        __m512 a2 = _mm512_loadu_ps(out + c + 32), a3 = _mm512_loadu_ps(out + c + 48);
        const std::byte* p = base + 2 * static_cast<std::size_t>(c);
        for (int r = 0; r < count; ++r, p += strideBytes) {
            if (r + rowsAhead < count) {
                prefetch(p + rowsAhead * strideBytes); // 64 values: two cache lines
                prefetch(p + rowsAhead * strideBytes + 64);
            }
            const __m512 w = _mm512_set1_ps(weights[r]);
            a0 = _mm512_fmadd_ps(w, loadHalves(p), a0);
            a1 = _mm512_fmadd_ps(w, loadHalves(p + 32), a1);
            a2 = _mm512_fmadd_ps(w, loadHalves(p + 64), a2);
            a3 = _mm512_fmadd_ps(w, loadHalves(p + 96), a3);
        }
        _mm512_storeu_ps(out + c, a0);
        _mm512_storeu_ps(out + c + 16, a1);
        _mm512_storeu_ps(out + c + 32, a2);
        _mm512_storeu_ps(out + c + 48, a3);
    }
    for (; c < columns; c += 16) {
        const int left = columns - c;
        const auto mask = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1);
        __m512 a = _mm512_maskz_loadu_ps(mask, out + c);
        const std::byte* p = base + 2 * static_cast<std::size_t>(c);
        for (int r = 0; r < count; ++r, p += strideBytes)
            a = _mm512_fmadd_ps(_mm512_set1_ps(weights[r]), loadHalves(p, mask), a);
        _mm512_mask_storeu_ps(out + c, mask, a);
    }
}

// AVX-512 F, DQ, BW and VL, with the mask and 512-bit registers saved by the system.
bool processorRunsAvx512() { return accelerate::ProcessorFeatures::detected().avx512; }

} // namespace

const RowKernels* RowKernels::avx512() {
    static const RowKernels* const kernels = []() -> const RowKernels* {
        const RowKernels* base = avx2();
        if (base == nullptr || !processorRunsAvx512()) return nullptr;
        static const RowKernels set{dotAvx512,    base->dotPlanar, base->split,         weightedSumAvx512,
                                    base->expand, base->toHalf,    base->sumExp,        base->exponentials,
                                    base->gelu,   "avx512",        base->planarProducts};
        return &set;
    }();
    return kernels;
}

} // namespace platform::whisper

#else

namespace platform::whisper {

const RowKernels* RowKernels::avx512() { return nullptr; }

} // namespace platform::whisper

#endif
