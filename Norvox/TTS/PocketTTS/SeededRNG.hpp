#pragma once

#include <array>
#include <cstdint>

namespace norvox {

// The reproducible noise source of PocketTTS: xoshiro256** seeded with the first four outputs
// of SplitMix64. Equal seeds give equal sequences. A plain value: a copy continues the same
// sequence independently; not synchronised (its owner passes it to each draw in turn).
class SeededRNG {
public:
    explicit SeededRNG(std::uint64_t seed);

    // The next 64-bit output; advances the state.
    std::uint64_t next();

    const std::array<std::uint64_t, 4>& state() const { return state_; }

private:
    std::array<std::uint64_t, 4> state_;
};

// Draws on any generator with `std::uint64_t next()`, in 32-bit arithmetic as the noise
// formula needs them.
namespace RandomDraws {

// A uniform value below `bound` (at least 1) from the low 32 bits of next(): the high half of
// the 64-bit product with the bound, redrawn while the low half falls in the biased zone.
template <typename Generator> std::uint32_t bounded(Generator& generator, std::uint32_t bound) {
    std::uint64_t product = static_cast<std::uint64_t>(static_cast<std::uint32_t>(generator.next())) * bound;
    if (static_cast<std::uint32_t>(product) < bound) {
        const std::uint32_t threshold = (0U - bound) % bound;
        while (static_cast<std::uint32_t>(product) < threshold)
            product = static_cast<std::uint64_t>(static_cast<std::uint32_t>(generator.next())) * bound;
    }
    return static_cast<std::uint32_t>(product >> 32);
}

// A uniform float in [low, high]: k = bounded(2^24 + 1), then (k × 2^-24) × (high - low) + low.
template <typename Generator> float closedRange(Generator& generator, float low, float high) {
    const auto k = bounded(generator, (1U << 24) + 1);
    const float unit = static_cast<float>(k) * 0x1.0p-24F;
    const float delta = high - low;
    const float scaled = unit * delta;
    return scaled + low;
}

} // namespace RandomDraws
} // namespace norvox
