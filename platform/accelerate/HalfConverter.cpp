/*
 * Converts arrays between float and half precision through a table of three function pointers,
 * filled either with scalar loops over Float16's functions or with F16C vector loops. The bulk
 * functions of Float16 call back into the table that fastest() returns, so the portable loops must
 * stay on the one-value functions or they would recurse. F16C code is compiled by per-function
 * target attributes, so it must be reached only after f16c() has found the processor able to run
 * it.
 */
#include "platform/accelerate/HalfConverter.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/accelerate/ProcessorFeatures.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::accelerate {
namespace {

void toHalfPortable(const float* source, std::size_t count, std::uint16_t* destination) {
    for (std::size_t i = 0; i < count; ++i)
        destination[i] = floatToHalf(source[i]);
}

void toFloatPortable(const std::uint16_t* source, std::size_t count, float* destination) {
    for (std::size_t i = 0; i < count; ++i)
        destination[i] = halfToFloat(source[i]);
}

void roundPortable(float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        values[i] = halfToFloat(floatToHalf(values[i]));
}

#if defined(__x86_64__)
// The immediate rounding mode (not MXCSR's) rounds to nearest, ties to even.
constexpr int nearest = _MM_FROUND_TO_NEAREST_INT;

// One value (the scalar intrinsic is a macro some compilers expand into a C compound literal).
__attribute__((target("avx,f16c"))) inline std::uint16_t oneToHalfF16c(float value) {
    // set_ss zeroes the other three lanes, and the result is taken from the lowest 16 bits.
    return static_cast<std::uint16_t>(_mm_extract_epi16(_mm_cvtps_ph(_mm_set_ss(value), nearest), 0));
}

__attribute__((target("avx,f16c"))) void toHalfF16c(const float* source, std::size_t count,
                                                    std::uint16_t* destination) {
    std::size_t i = 0;
    // Eight values go per step, through unaligned loads and stores, and the rest one by one: 19
    // values take two steps and three singles. A count below 8 skips this loop, so nothing past
    // the end is touched.
    for (; i + 8 <= count; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(source + i), nearest));
    for (; i < count; ++i)
        destination[i] = oneToHalfF16c(source[i]);
}

__attribute__((target("avx,f16c"))) void toFloatF16c(const std::uint16_t* source, std::size_t count,
                                                     float* destination) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(destination + i,
                         _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i))));
    for (; i < count; ++i)
        destination[i] = _cvtsh_ss(source[i]);
}

__attribute__((target("avx,f16c"))) void roundF16c(float* values, std::size_t count) {
    std::size_t i = 0;
    // Working in place is sound because all eight values are loaded before any is stored back.
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(values + i, _mm256_cvtph_ps(_mm256_cvtps_ph(_mm256_loadu_ps(values + i), nearest)));
    for (; i < count; ++i)
        values[i] = _cvtsh_ss(oneToHalfF16c(values[i]));
}
#endif

} // namespace

const HalfConverter& HalfConverter::portable() {
    static const HalfConverter converter{toHalfPortable, toFloatPortable, roundPortable, "portable"};
    return converter;
}

const HalfConverter* HalfConverter::f16c() {
#if defined(__x86_64__)
    // Building the table only takes addresses and runs no F16C instruction, so it may come before
    // the processor check.
    static const HalfConverter converter{toHalfF16c, toFloatF16c, roundF16c, "f16c"};
    return ProcessorFeatures::detected().f16c ? &converter : nullptr;
#else
    return nullptr;
#endif
}

const HalfConverter& HalfConverter::fastest() {
    // The choice is made once, on the first call, and the reference stays valid because both
    // tables are function-local statics.
    static const HalfConverter& chosen = f16c() ? *f16c() : portable();
    return chosen;
}

} // namespace platform::accelerate
