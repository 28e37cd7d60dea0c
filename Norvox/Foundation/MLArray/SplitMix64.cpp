/*
 * Each draw of any kind advances the state once, so mixed draws stay in step.
 */
#include "Norvox/Foundation/MLArray/SplitMix64.hpp"

namespace norvox {

std::uint64_t SplitMix64::next() {
    state_ += increment;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double SplitMix64::nextUnit53() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// The sum is at most 2^24, which a float still holds exactly.
float SplitMix64::nextUnit24() { return static_cast<float>((next() >> 40) + 1) * 0x1.0p-24f; }

} // namespace norvox
