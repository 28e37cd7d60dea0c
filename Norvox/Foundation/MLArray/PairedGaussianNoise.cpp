/*
 * Draws two uniforms on every other call and none in between; u1 has to be drawn before u2, or a
 * seed gives another sequence.
 */
#include "Norvox/Foundation/MLArray/PairedGaussianNoise.hpp"

#include <cmath>
#include <numbers>

namespace norvox {

PairedGaussianNoise::PairedGaussianNoise(std::uint64_t seed) : generator_(seed == 0 ? SplitMix64::increment : seed) {}

float PairedGaussianNoise::next() {
    if (held_) {
        const float value = *held_;
        held_.reset();
        return value;
    }
    const float u1 = generator_.nextUnit24();
    const float u2 = generator_.nextUnit24();
    // u1 is at least 2^-24, which keeps the radius below about 5.77.
    const float radius = std::sqrt(-2.0f * std::log(u1));
    const float angle = 2.0f * std::numbers::pi_v<float> * u2;
    held_ = radius * std::sin(angle);
    return radius * std::cos(angle);
}

} // namespace norvox
