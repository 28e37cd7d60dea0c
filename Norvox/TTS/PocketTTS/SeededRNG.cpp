/*
 * Expands one 64-bit seed into four state words, then steps them with shifts, rotations and xors;
 * the sequence depends on the seed alone.
 */
#include "Norvox/TTS/PocketTTS/SeededRNG.hpp"

#include "Norvox/Foundation/MLArray/SplitMix64.hpp"

#include <bit>

namespace norvox {

SeededRNG::SeededRNG(std::uint64_t seed) {
    SplitMix64 seeder{seed};
    for (auto& word : state_)
        word = seeder.next();
}

std::uint64_t SeededRNG::next() {
    // The names are references into state_, so each assignment updates the generator. `result` and
    // `t` must be taken before s1 changes, and reordering the xors would give a different
    // sequence.
    auto& [s0, s1, s2, s3] = state_;
    const std::uint64_t result = std::rotl(s1 * 5, 7) * 9;
    const std::uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = std::rotl(s3, 45);
    return result;
}

} // namespace norvox
