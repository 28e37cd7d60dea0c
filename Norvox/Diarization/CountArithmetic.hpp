#pragma once

#include <cstddef>
#include <cstdint>

namespace norvox {

// A count or index the diarizers keep in 64 bits, as a container size.
inline std::size_t size(std::int64_t value) { return static_cast<std::size_t>(value); }

// value / by rounded up, for a positive `by` and a value that is not negative.
inline std::int64_t ceilDivide(std::int64_t value, std::int64_t by) { return (value + by - 1) / by; }

} // namespace norvox
