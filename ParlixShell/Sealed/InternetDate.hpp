#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace parlix {

// ISO 8601 internet date-times as the sealed records store them: written in UTC with whole
// seconds and the designator Z ("2025-03-01T09:15:00Z"); read with Z or a "+hh:mm"/"-hh:mm"
// offset. Fractions of a second, other forms and moments the system clock cannot hold
// (before September 1677, after April 2262) are refused. Thread-safe.
class InternetDate {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    static std::string format(TimePoint time);
    static std::optional<TimePoint> parse(std::string_view text);
};

} // namespace parlix
