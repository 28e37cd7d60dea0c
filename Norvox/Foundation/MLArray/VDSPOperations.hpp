#pragma once

#include <vector>

namespace norvox {

// Vector helpers of the inference paths. Stateless; safe on any thread.
struct VDSPOperations {
    // v scaled to unit length; a zero vector stays zero (the norm is taken as at least 1e-12).
    static std::vector<float> l2Normalize(const std::vector<float>& v);
    // ln of the sum of e^x: the largest element plus ln of the sum of e^(x - largest);
    // -infinity for an empty list, NaN when the largest element is infinite.
    static float logSumExp(const std::vector<float>& x);
};

} // namespace norvox
