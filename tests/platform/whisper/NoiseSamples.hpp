#pragma once

#include <cstdint>
#include <random>
#include <vector>

// Seeded Gaussian noise: audio that the tiny random models turn into text.
inline std::vector<float> noiseSamples(std::size_t count, std::uint32_t seed, float deviation = 0.3f) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, deviation);
    std::vector<float> samples(count);
    for (auto& s : samples)
        s = normal(random);
    return samples;
}
