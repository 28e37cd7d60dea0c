/*
 * Computes on whole vectors through the accelerate helpers, and settles empty input before any of
 * them is called.
 */
#include "Norvox/Foundation/MLArray/VDSPOperations.hpp"

#include "platform/accelerate/VectorOps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvox {

std::vector<float> VDSPOperations::l2Normalize(const std::vector<float>& v) {
    if (v.empty()) return v;
    const float norm = std::sqrt(platform::accelerate::dot(v, v));
    // {3, 4} has norm 5 and scale 0.2, giving {0.6, 0.8}.
    const float scale = 1.0f / std::max(norm, 1e-12f);
    std::vector<float> scaled(v.size());
    platform::accelerate::scale(v, scale, scaled);
    return scaled;
}

float VDSPOperations::logSumExp(const std::vector<float>& x) {
    if (x.empty()) return -std::numeric_limits<float>::infinity();
    float largest = x[0];
    for (float value : x) {
        if (value > largest) largest = value;
    }
    // Shifted values are at most 0 for finite input, so their exponentials can't overflow: {1000,
    // 1000} becomes {0, 0}, the sum is 2 and the result about 1000.69.
    std::vector<float> shifted(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        shifted[i] = x[i] - largest;
    platform::accelerate::exp(shifted, shifted);
    return largest + std::log(platform::accelerate::sum(shifted));
}

} // namespace norvox
