/*
 * Converts seconds to the system clock's finer unit after a range check.
 */
#include "platform/core/SystemTime.hpp"

namespace platform {

std::optional<std::chrono::system_clock::time_point> systemTime(std::chrono::sys_seconds moment) {
    using namespace std::chrono;
    using Point = system_clock::time_point;
    // The limits are rounded inward to whole seconds, so a moment that passes cannot overflow in
    // the conversion.
    if (moment < ceil<seconds>(Point::min()) || moment > floor<seconds>(Point::max())) return std::nullopt;
    return Point(moment);
}

} // namespace platform
