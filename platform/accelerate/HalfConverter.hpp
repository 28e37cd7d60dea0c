#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::accelerate {

// Bulk conversion between float32 and IEEE binary16 (rounding as Float16.hpp says), in the
// forms the processor can run: the portable loops and, where the processor has it, its own
// half-precision conversion (F16C). Every form gives the same bits for every input.
struct HalfConverter {
    void (*toHalf)(const float* source, std::size_t count, std::uint16_t* destination);
    void (*toFloat)(const std::uint16_t* source, std::size_t count, float* destination);
    // Each value becomes the float of its nearest half, as a half-precision result holds it.
    void (*round)(float* values, std::size_t count);
    const char* name;

    static const HalfConverter& portable();
    // Null when the processor (or its system) lacks F16C.
    static const HalfConverter* f16c();
    static const HalfConverter& fastest();
};

} // namespace platform::accelerate
