/*
 * Converts between HTTP date text and system_clock time points. parseHttpDate() works from left to
 * right: the helpers digits(), literal() and name() each take their piece off the front of the
 * same string_view, so the calls must follow the order of the format. Ranges are checked once all
 * fields are read. formatHttpDate() writes the GMT form, which the parser accepts.
 */
#include "platform/net/HttpDate.hpp"

#include "platform/core/SystemTime.hpp"

#include <array>
#include <cctype>
#include <cstdio>

namespace platform::net {
namespace {

// The order matters: weekday::c_encoding() counts from Sunday as 0, and the month index is one
// less than the calendar month.
constexpr std::array<std::string_view, 7> dayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts are needed because std::tolower is undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Reads exactly `count` digits (or, with minimum < count, between minimum and count).
std::optional<int> digits(std::string_view& text, std::size_t minimum, std::size_t count) {
    std::size_t length = 0;
    int value = 0;
    while (length < count && length < text.size() && std::isdigit(static_cast<unsigned char>(text[length]))) {
        value = value * 10 + (text[length] - '0');
        ++length;
    }
    // On failure `text` is left as it was; on success only the digits read are removed. With
    // limits 1 and 2, "6 Nov" gives 6 and "06 Nov" gives 6 as well.
    if (length < minimum) return std::nullopt;
    text.remove_prefix(length);
    return value;
}

bool literal(std::string_view& text, std::string_view expected) {
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
    return true;
}

// Returns the zero-based index of the three-letter name, in either case. A longer name such as
// "Sunday" fails at the separator the caller expects next.
std::optional<int> name(std::string_view& text, const auto& names) {
    if (text.size() < 3) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (equalsIgnoringCase(text.substr(0, 3), names[i])) {
            text.remove_prefix(3);
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

// Seconds east of GMT for the zone text, which must be all that is left.
std::optional<int> zoneOffset(std::string_view text) {
    // The prefix may stand alone or come before an offset: "GMT" gives 0, "GMT-05:00" goes on with
    // "-05:00" and gives -18000.
    for (std::string_view prefix : {"GMT", "UTC"}) {
        if (equalsIgnoringCase(text.substr(0, std::min(text.size(), prefix.size())), prefix)) {
            text.remove_prefix(prefix.size());
            if (text.empty()) return 0;
            break;
        }
    }
    if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
    int sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
    auto hours = digits(text, 2, 2);
    if (!hours) return std::nullopt;
    // The result is ignored because the colon is optional: "+0130" and "+01:30" both give 5400.
    literal(text, ":");
    auto minutes = digits(text, 2, 2);
    if (!minutes || !text.empty() || *hours > 23 || *minutes > 59) return std::nullopt;
    return sign * (*hours * 3600 + *minutes * 60);
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` is zero-based, so 1 is February. The year 2000 gives 29 days and 1900 gives 28.
int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && isLeapYear(year) ? 29 : days[month];
}

} // namespace

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
    // The weekday must be a known name but is not compared with the date.
    if (!name(text, dayNames) || !literal(text, ", ")) return std::nullopt;
    auto day = digits(text, 1, 2);
    if (!day || !literal(text, " ")) return std::nullopt;
    auto month = name(text, monthNames);
    if (!month || !literal(text, " ")) return std::nullopt;
    auto year = digits(text, 4, 4);
    if (!year || !literal(text, " ")) return std::nullopt;
    auto hour = digits(text, 2, 2);
    if (!hour || !literal(text, ":")) return std::nullopt;
    auto minute = digits(text, 2, 2);
    if (!minute || !literal(text, ":")) return std::nullopt;
    auto second = digits(text, 2, 2);
    if (!second || !literal(text, " ")) return std::nullopt;
    auto offset = zoneOffset(text);
    // The day must be checked before the conversion, since sys_days would silently turn 31 April
    // into 1 May. Second 60 admits a leap second, and the sum carries it into the next minute.
    if (!offset || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    using namespace std::chrono;
    // An offset east of GMT is subtracted: 08:49:37 +0100 becomes 07:49:37 GMT.
    const sys_seconds date = sys_days(year_month_day(std::chrono::year(*year), std::chrono::month(unsigned(*month + 1)),
                                                     std::chrono::day(unsigned(*day)))) +
                             hours(*hour) + minutes(*minute) + seconds(*second) - seconds(*offset);
    return platform::systemTime(date); // none for a date the clock cannot hold (year 0, 994, 9999)
}

std::string formatHttpDate(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970. A time 1.5 s before the epoch becomes -2 s,
    // which lies in day -1 and prints as 23:59:58 on 31 December 1969; truncation would give
    // 23:59:59.
    auto secondsSinceEpoch = floor<seconds>(time);
    auto days = floor<std::chrono::days>(secondsSinceEpoch);
    year_month_day date(days);
    hh_mm_ss clock(secondsSinceEpoch - days);
    weekday dayOfWeek(days);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT",
                  std::string(dayNames[dayOfWeek.c_encoding()]).c_str(), unsigned(date.day()),
                  std::string(monthNames[unsigned(date.month()) - 1]).c_str(), int(date.year()),
                  static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                  static_cast<long>(clock.seconds().count()));
    return buffer;
}

} // namespace platform::net
