#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// HTTP dates of the form "Sun, 06 Nov 1994 08:49:37 GMT" (day and month names in English,
// 24-hour time, zone "GMT" or "UTC", optionally with an offset such as "GMT+02:00", or a
// numeric zone such as "+0200"). The whole text must match, and the date must lie within the
// time the system clock can hold (September 1677 to April 2262); anything else gives no value.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

// The same form, always in GMT, to whole seconds.
std::string formatHttpDate(std::chrono::system_clock::time_point time);

} // namespace platform::net
