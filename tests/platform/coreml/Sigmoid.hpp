#pragma once

#include <cmath>

namespace coremltest {

// The logistic function, in double precision for the tests' reference values.
inline double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

} // namespace coremltest
