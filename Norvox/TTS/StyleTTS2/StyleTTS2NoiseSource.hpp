#pragma once

#include "Norvox/Foundation/MLArray/SplitMix64.hpp"

#include <cstdint>
#include <vector>

namespace norvox {

// The seeded Gaussian noise of the style diffusion: Box-Muller cosines over SplitMix64 uniforms,
// so one seed gives one sample sequence on every run. Seed 0 stands for 0xDEADBEEFCAFEBABE.
// A value owned by the one synthesis that draws from it; copies are independent generators.
class StyleTTS2NoiseSource {
public:
    static constexpr std::uint64_t zeroSeedReplacement = 0xDEADBEEFCAFEBABEULL;

    explicit StyleTTS2NoiseSource(std::uint64_t seed);

    // One standard-normal sample; consumes two uniforms.
    float nextGaussian();
    // `count` successive samples; a negative count throws StyleTTS2Error::invalidTensorShape.
    std::vector<float> nextGaussianArray(std::int64_t count);

    std::uint64_t state() const { return generator_.state(); }

private:
    SplitMix64 generator_;
};

} // namespace norvox
