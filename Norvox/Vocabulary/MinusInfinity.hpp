#pragma once

#include <limits>

namespace norvox {

// The log-probability, or score, of what cannot happen.
inline constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

} // namespace norvox
