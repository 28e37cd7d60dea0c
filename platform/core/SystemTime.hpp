#pragma once

#include <chrono>
#include <optional>

namespace platform {

// The system clock counts nanoseconds in 64 bits and so holds only September 1677 to April
// 2262. A moment read from outside (a date in a header or a record) becomes a clock value
// through this, so that one outside that span is no value instead of an overflow.
std::optional<std::chrono::system_clock::time_point> systemTime(std::chrono::sys_seconds moment);

} // namespace platform
