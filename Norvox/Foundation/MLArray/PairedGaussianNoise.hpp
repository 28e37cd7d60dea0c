#pragma once

#include "Norvox/Foundation/MLArray/SplitMix64.hpp"

#include <cstdint>
#include <optional>

namespace norvox {

// Seeded standard normals in single precision, both halves of each Box-Muller pair used: two
// 24-bit SplitMix64 uniforms give r cos θ, returned now, and r sin θ, held for the next call.
// Seed 0 stands for the generator's own increment. The latent noise of the engines that sample
// frame priors. A value owned by the one call that draws from it; not guarded.
class PairedGaussianNoise {
public:
    explicit PairedGaussianNoise(std::uint64_t seed);

    float next();

private:
    SplitMix64 generator_;
    std::optional<float> held_;
};

} // namespace norvox
