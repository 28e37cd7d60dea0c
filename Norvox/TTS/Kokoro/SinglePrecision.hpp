#pragma once

#include <cmath>
#include <limits>

namespace norvox {

// A JSON number's double as a float; beyond the float range it becomes an infinity of its sign
// (a plain conversion would be undefined there).
inline float singlePrecision(double value) {
    if (std::abs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

} // namespace norvox
