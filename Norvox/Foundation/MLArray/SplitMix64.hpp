#pragma once

#include <cstdint>

namespace norvox {

// The SplitMix64 generator: a 64-bit word advanced by a fixed odd step and scrambled by two
// multiply-xorshift rounds. The engines that need reproducible noise build their distributions
// on it, each with its own replacement for seed 0. A value: copies are independent generators;
// not guarded, owned by the one task that draws from it.
class SplitMix64 {
public:
    static constexpr std::uint64_t increment = 0x9E3779B97F4A7C15ULL;

    explicit SplitMix64(std::uint64_t state) : state_(state) {}

    // Advances the state and gives the scrambled word.
    std::uint64_t next();
    // The top 53 bits of the next word as a double in [0, 1).
    double nextUnit53();
    // ((next word >> 40) + 1) / 2^24 as a float in [2^-24, 1]: never 0, so its logarithm is finite.
    float nextUnit24();
    std::uint64_t state() const { return state_; }

private:
    std::uint64_t state_;
};

} // namespace norvox
