#pragma once

// Sums across the lanes of a vector register, for the kernels that pick their code at run time.
#if defined(__x86_64__)
#include <immintrin.h>

namespace platform::accelerate {

// The sum of the eight float lanes (callers hold AVX).
__attribute__((target("avx"))) inline float sumOfLanes(__m256 v) {
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_movehdup_ps(sum));
    return _mm_cvtss_f32(sum);
}

} // namespace platform::accelerate

#endif
