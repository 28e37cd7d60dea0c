#pragma once

#include "platform/accelerate/Float16.hpp"

#include <cstdint>

namespace platform::coreml {

// One IEEE binary16 element, as stored in a float16 multi-array.
struct Float16 {
    std::uint16_t bits = 0;

    static Float16 fromFloat(float value) { return {accelerate::floatToHalf(value)}; }
    float toFloat() const { return accelerate::halfToFloat(bits); }
    friend bool operator==(const Float16&, const Float16&) = default;
};

} // namespace platform::coreml
