/*
 * Converts between time points and fixed-column timestamps. Formatting floors to the second and
 * splits it into day and clock; parsing reads digits at fixed positions, checks separators,
 * calendar and zone, then subtracts the offset to reach UTC.
 */
#include "ParlixShell/Sealed/InternetDate.hpp"

#include "platform/core/SystemTime.hpp"

#include <charconv>
#include <cstdio>

namespace parlix {
namespace {

// Reads exactly `width` decimal digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
    // Checked before any character is read, so parse() may ask for columns beyond the end of a
    // short text.
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool separator(std::string_view text, std::size_t at, char expected) {
    return at < text.size() && text[at] == expected;
}

} // namespace

std::string InternetDate::format(TimePoint time) {
    using namespace std::chrono;
    // floor, unlike a cast, rounds down before 1970 too: half a second before the epoch becomes
    // 1969-12-31T23:59:59Z, and the clock part stays non-negative.
    auto seconds = floor<std::chrono::seconds>(time);
    auto day = floor<days>(seconds);
    year_month_day date{day};
    hh_mm_ss clock{seconds - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::optional<InternetDate::TimePoint> InternetDate::parse(std::string_view text) {
    using namespace std::chrono;
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), dayOfMonth = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !dayOfMonth || !hour || !minute || !second) return std::nullopt;
    if (!separator(text, 4, '-') || !separator(text, 7, '-') || !separator(text, 10, 'T') ||
        !separator(text, 13, ':') || !separator(text, 16, ':')) {
        return std::nullopt;
    }
    year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                        std::chrono::day(static_cast<unsigned>(*dayOfMonth))};
    // ok() refuses dates such as 30 February; digits() yields no negative numbers, so upper bounds
    // are enough. A leap second, 60, is refused.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    int offsetMinutes = 0;
    // Cannot throw: the seconds were read from columns 17 and 18, so the text has at least 19
    // characters.
    std::string_view zone = text.substr(19);
    if (zone != "Z") {
        auto offsetHour = digits(zone, 1, 2), offsetMinute = digits(zone, 4, 2);
        // The size test comes first because it guards zone[0] and zone[3]; an empty zone or ".5Z"
        // ends there.
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !offsetHour || !offsetMinute ||
            *offsetHour > 23 || *offsetMinute > 59) {
            return std::nullopt;
        }
        // "+03:00" gives 180 and "-05:30" gives -330; subtracted below, 12:00+03:00 becomes 09:00
        // UTC.
        offsetMinutes = (zone[0] == '-' ? -1 : 1) * (*offsetHour * 60 + *offsetMinute);
    }
    // None for a moment the clock cannot hold (a record dated in the year 1600 or 0).
    return platform::systemTime(sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) -
                                minutes(offsetMinutes));
}

} // namespace parlix
