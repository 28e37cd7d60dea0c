#pragma once

#include <cstdint>

namespace norvox {

// The seeded random generator of the speech-synthesis engines: one 64-bit state advanced by
// the published SplitMix64 step. One generator per request, set to the caller's seed, passes
// through every stage of the request so that one seed reproduces all its draws. Not guarded:
// one owner at a time.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

    // The next 64-bit output.
    std::uint64_t next() {
        state_ += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits of the next output as a double in [0, 1).
    double nextUniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    std::uint64_t state() const { return state_; }

private:
    std::uint64_t state_;
};

} // namespace norvox
