#pragma once

#include <cstdint>

namespace norvox {

// The SplitMix64 generator: a 64-bit counter advanced by the golden-ratio increment and mixed
// into each output. The speech-synthesis engines seed their own generators from it and wrap it
// with their own conversions. A plain value: a copy continues the sequence on its own; not
// synchronised.
struct SplitMix64 {
    std::uint64_t state = 0;

    // The next output: state += 0x9E3779B97F4A7C15, then the two multiply-xorshift rounds.
    constexpr std::uint64_t next() {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // A uniform double in [0, 1): the top 53 bits of the next output times 2^-53.
    constexpr double nextUniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

} // namespace norvox
