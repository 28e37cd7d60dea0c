#pragma once

#include <cstdint>
#include <limits>

namespace norvox {

// Whether `value` lies in the range of int.
inline bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

} // namespace norvox
