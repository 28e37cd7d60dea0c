#include "platform/accelerate/ActivationMaps.hpp"

#include "platform/accelerate/ProcessorFeatures.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

// The functions are written once over GCC vector types, whose operators and ?: act lane by lane;
// each form instantiates them with its own vector width inside functions compiled for its
// instruction set, which they are inlined into.
// They are never called across an ABI boundary, so GCC's note that 32-byte vector arguments
// pass differently with and without AVX does not apply (GCC gives it at the end of the
// translation unit, so the file is compiled on its own).
#define ACTIVATION_INLINE [[gnu::always_inline]] inline
#pragma GCC diagnostic ignored "-Wpsabi"

namespace platform::accelerate {
namespace {

template <int Lanes> struct Vectors {
    using Float __attribute__((vector_size(Lanes * 4))) = float;
    using Int __attribute__((vector_size(Lanes * 4))) = std::int32_t;
};

template <class V> ACTIVATION_INLINE V splat(float value) { return V{} + value; }

// e^x: x = n ln2 + r with |r| ≤ ln2 / 2, e^r by Cephes' polynomial, 2^n put into the exponent
// (as 2 · 2^(n-1), so n = 128 still gives a finite product where e^x is finite).
template <int Lanes> ACTIVATION_INLINE typename Vectors<Lanes>::Float expOf(typename Vectors<Lanes>::Float x) {
    using F = typename Vectors<Lanes>::Float;
    using I = typename Vectors<Lanes>::Int;
    const F clamped = x < -87.5f ? splat<F>(-87.5f) : (x > 88.8f ? splat<F>(88.8f) : x);
    constexpr float shifter = 12582912.0f; // 1.5 · 2^23: adding it rounds to an integer
    const F n = (clamped * 1.44269504088896341f + shifter) - shifter;
    F r = clamped - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    F p = splat<F>(1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const I exponent = (__builtin_convertvector(n, I) + 126) << 23;
    F scale;
    std::memcpy(&scale, &exponent, sizeof scale);
    F result = (p + p) * scale;
    result = x > 88.7228394f ? splat<F>(std::numeric_limits<float>::infinity()) : result;
    return x != x ? x : result;
}

template <int Lanes> ACTIVATION_INLINE typename Vectors<Lanes>::Float sigmoidOf(typename Vectors<Lanes>::Float x) {
    return 1.0f / (1.0f + expOf<Lanes>(-x));
}

// Small |x| by Cephes' odd polynomial, the rest as 1 - 2 / (e^2|x| + 1) with the sign of x.
template <int Lanes> ACTIVATION_INLINE typename Vectors<Lanes>::Float tanhOf(typename Vectors<Lanes>::Float x) {
    using F = typename Vectors<Lanes>::Float;
    const F magnitude = x < 0 ? -x : x;
    const F z = x * x;
    F p = splat<F>(-5.70498872745e-3f);
    p = p * z + 2.06390887954e-2f;
    p = p * z - 5.37397155531e-2f;
    p = p * z + 1.33314422036e-1f;
    p = p * z - 3.33332819422e-1f;
    const F small = p * z * x + x;
    const F large = 1.0f - 2.0f / (expOf<Lanes>(magnitude + magnitude) + 1.0f);
    return magnitude < 0.625f ? small : (x < 0 ? -large : large);
}

// erfc(|x|) by the Chebyshev fit of Numerical Recipes (relative error below 1.2e-7), which keeps
// the tails relatively accurate where 1 - erf would cancel.
template <int Lanes>
ACTIVATION_INLINE typename Vectors<Lanes>::Float erfcOfMagnitude(typename Vectors<Lanes>::Float x) {
    using F = typename Vectors<Lanes>::Float;
    const F z = x < 0 ? -x : x;
    const F t = 1.0f / (1.0f + 0.5f * z);
    F p = splat<F>(0.17087277f);
    p = p * t - 0.82215223f;
    p = p * t + 1.48851587f;
    p = p * t - 1.13520398f;
    p = p * t + 0.27886807f;
    p = p * t - 0.18628806f;
    p = p * t + 0.09678418f;
    p = p * t + 0.37409196f;
    p = p * t + 1.00002368f;
    p = p * t - 1.26551223f;
    return t * expOf<Lanes>(p - z * z);
}

// Near zero by its Taylor series (to x^13: within 5e-10 below 0.5), where 1 - erfc would
// leave an absolute error of the fit's size.
template <int Lanes> ACTIVATION_INLINE typename Vectors<Lanes>::Float erfOf(typename Vectors<Lanes>::Float x) {
    using F = typename Vectors<Lanes>::Float;
    const F z = x * x;
    F p = splat<F>(1.0f / 9360);
    p = p * z - 1.0f / 1320;
    p = p * z + 1.0f / 216;
    p = p * z - 1.0f / 42;
    p = p * z + 1.0f / 10;
    p = p * z - 1.0f / 3;
    p = p * z + 1.0f;
    const F small = 1.12837916709551257f * x * p;
    const F rest = 1.0f - erfcOfMagnitude<Lanes>(x);
    return (x < 0 ? -x : x) < 0.5f ? small : (x < 0 ? -rest : rest);
}

// x/2 · erfc(-x/√2), as erfc(|x|/√2) or 2 minus it.
template <int Lanes> ACTIVATION_INLINE typename Vectors<Lanes>::Float geluExactOf(typename Vectors<Lanes>::Float x) {
    const auto tail = erfcOfMagnitude<Lanes>(x * 0.70710678118654752f);
    return 0.5f * x * (x < 0 ? tail : 2.0f - tail);
}

// 1 + tanh(u) = 2 · sigmoid(2u), without the cancellation of 1 + tanh for negative x.
template <int Lanes> ACTIVATION_INLINE typename Vectors<Lanes>::Float geluTanhOf(typename Vectors<Lanes>::Float x) {
    const auto u = 0.79788456080286536f * (x + 0.044715f * x * x * x);
    return x * sigmoidOf<Lanes>(u + u);
}

enum class Kind { exp, sigmoid, tanh, silu, erf, geluExact, geluTanh, geluSigmoid, leakyRelu };

template <int Lanes, Kind kind>
ACTIVATION_INLINE typename Vectors<Lanes>::Float apply(typename Vectors<Lanes>::Float x, float alpha) {
    if constexpr (kind == Kind::exp) return expOf<Lanes>(x);
    if constexpr (kind == Kind::sigmoid) return sigmoidOf<Lanes>(x);
    if constexpr (kind == Kind::tanh) return tanhOf<Lanes>(x);
    if constexpr (kind == Kind::silu) return x * sigmoidOf<Lanes>(x);
    if constexpr (kind == Kind::erf) return erfOf<Lanes>(x);
    if constexpr (kind == Kind::geluExact) return geluExactOf<Lanes>(x);
    if constexpr (kind == Kind::geluTanh) return geluTanhOf<Lanes>(x);
    if constexpr (kind == Kind::geluSigmoid) return x * sigmoidOf<Lanes>(1.702f * x);
    if constexpr (kind == Kind::leakyRelu) return x >= 0 ? x : alpha * x;
}

// Whole vectors, then the last few lanes through a zero-padded one.
template <int Lanes, Kind kind>
ACTIVATION_INLINE void mapArray(const float* source, std::size_t count, float alpha, float* destination) {
    using F = typename Vectors<Lanes>::Float;
    std::size_t i = 0;
    for (; i + Lanes <= count; i += Lanes) {
        F x;
        std::memcpy(&x, source + i, sizeof x);
        const F y = apply<Lanes, kind>(x, alpha);
        std::memcpy(destination + i, &y, sizeof y);
    }
    if (i == count) return;
    F x{};
    std::memcpy(&x, source + i, (count - i) * sizeof(float));
    const F y = apply<Lanes, kind>(x, alpha);
    std::memcpy(destination + i, &y, (count - i) * sizeof(float));
}

// One form's maps: a vector width, and the instruction set its loops are compiled for.
#define ACTIVATION_FORM(Form, Lanes, Target)                                                                           \
    struct Form {                                                                                                      \
        template <Kind kind> Target static void map(const float* s, std::size_t n, float alpha, float* d) {            \
            mapArray<Lanes, kind>(s, n, alpha, d);                                                                     \
        }                                                                                                              \
        static constexpr ActivationMaps maps{                                                                          \
            map<Kind::exp>,       map<Kind::sigmoid>,  map<Kind::tanh>,        map<Kind::silu>,      map<Kind::erf>,   \
            map<Kind::geluExact>, map<Kind::geluTanh>, map<Kind::geluSigmoid>, map<Kind::leakyRelu>, #Form};           \
    };

ACTIVATION_FORM(portableForm, 4, )
#if defined(__x86_64__)
ACTIVATION_FORM(avx2Form, 8, __attribute__((target("avx2,fma"))))
ACTIVATION_FORM(avx512Form, 16, __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,fma"))))
#endif

#undef ACTIVATION_FORM

} // namespace

const ActivationMaps& ActivationMaps::portable() { return portableForm::maps; }

#if defined(__x86_64__)
const ActivationMaps* ActivationMaps::avx2() {
    const auto& features = ProcessorFeatures::detected();
    return features.avx2 && features.fma ? &avx2Form::maps : nullptr;
}

const ActivationMaps* ActivationMaps::avx512() {
    const auto& features = ProcessorFeatures::detected();
    return features.avx512 && features.fma ? &avx512Form::maps : nullptr;
}
#else
const ActivationMaps* ActivationMaps::avx2() { return nullptr; }
const ActivationMaps* ActivationMaps::avx512() { return nullptr; }
#endif

const ActivationMaps& ActivationMaps::fastest() {
    static const ActivationMaps& chosen = avx512() ? *avx512() : avx2() ? *avx2() : portable();
    return chosen;
}

} // namespace platform::accelerate
