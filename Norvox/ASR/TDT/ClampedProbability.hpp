#pragma once

#include <algorithm>
#include <cmath>

namespace norvox {

// The probability held to [0, 1]; 0 when it is not finite.
inline float clampedProbability(float probability) {
    if (!std::isfinite(probability)) return 0;
    return std::max(std::min(probability, 1.0f), 0.0f);
}

} // namespace norvox
