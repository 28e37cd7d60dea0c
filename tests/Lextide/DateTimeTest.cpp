/*
 * Checks how spoken English dates and clock times turn into written ones, mostly through tables
 * that pair an input with its exact output or with a refusal. The refusals matter as much as the
 * conversions: they keep ambiguous phrases such as "twenty twenty" or "ten thirty" as words.
 * Smaller tests call the year reader, the month finder and the clock formatter directly, so a
 * failing table row can be narrowed down to one of them.
 */
#include "Lextide/src/itn/en/date.hpp"
#include "Lextide/src/itn/en/time.hpp"

#include "tests/Lextide/Cases.hpp"

#include <gtest/gtest.h>

namespace lextide::itn {

using lextide::testing::Case;
using lextide::testing::declines;

TEST(SpokenDate, Table) {
    // Years are read as two groups, the second filling two digits: "january twenty two" is 20 and
    // 02, hence 2002, and "forty four b c" is 40 and 04, hence 4004BC. A lone "twenty" after the
    // month is a day instead. An ordinal in front of "of january" needs "the", while "nineties" is
    // refused with it. Month names keep the capitals they were spoken with.
    const Case cases[] = {
        {"january fifth twenty twenty four", "january 5 2024"},
        {"january fifth", "january 5"},
        {"January fifth", "January 5"},
        {"january five", "january 5"},
        {"january forty", declines},
        {"january nineteen ninety nine", "january 1999"},
        {"january twenty two", "january 2002"},
        {"january twenty", "january 20"},
        {"january fifth nineteen ninety nine", "january 5 1999"},
        {"january twenty first twenty twenty four", "january 21 2024"},
        {"March nineteen ninety nine", "March 1999"},
        {"the fifth of january twenty twenty four", "5 january 2024"},
        {"The Fifth of January", "5 January"},
        {"fifth of january", declines},
        {"nineteen ninety nine", "1999"},
        {"two thousand and one", "2001"},
        {"nineteen oh five", "1905"},
        {"twenty fifteen", "2015"},
        {"twenty twenty four", "2024"},
        {"twenty twenty", declines},
        {"twenty forty", declines},
        {"nineteen", declines},
        {"second quarter of twenty twenty four", "Q2 2024"},
        {"first quarter of nineteen ninety nine", "Q1 1999"},
        {"nineties", "90s"},
        {"nineteen nineties", "1990s"},
        {"twenty twenties", "2020s"},
        {"ten nineties", "1090s"},
        {"the nineties", declines},
        {"forty four b c", "4004BC"},
        {"five hundred b c", "500BC"},
        {"nineteen ninety nine b c", "1999BC"},
        {"two thousand a d", "2000AD"},
        {"may", declines},
        // Years beyond 64 bits decline.
        {"two thousand sextillion", declines},
        {"ten quintillion b c", declines},
    };
    // The input is streamed into the message because all rows share this one assertion; a refusal
    // prints as "(declines)".
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::date::parse(input), expected) << input;
}

TEST(SpokenDate, Years) {
    EXPECT_EQ(en::date::parse_year_number("nineteen oh five"), 1905);
    // A repeated "and" is skipped like a single one.
    EXPECT_EQ(en::date::parse_year_number("two thousand and and one"), 2001);
    EXPECT_EQ(en::date::parse_year_number("one thousand"), 1000);
    // 99 is a number but not accepted as a year, whereas "one thousand" above is.
    EXPECT_EQ(en::date::parse_year_number("ninety nine"), std::nullopt);
    EXPECT_EQ(en::date::parse_year_number(""), std::nullopt);
    EXPECT_EQ(en::date::find_month("may"), "may");
    // The finder matches lower case only, though parse accepts "January" as well.
    EXPECT_EQ(en::date::find_month("May"), std::nullopt);
}

TEST(SpokenTime, Table) {
    // "X to H" counts back from the hour: "ten to five" is 04:50, and "quarter to one" wraps round
    // to 12:45. The hour is not converted to or from the 24-hour clock, so "thirteen p m" stays
    // 13:00 p.m. "ten thirty" is refused on its own but accepted once "p m" follows. Period and
    // zone each keep their own case, as in "05:00 p.m. GMT".
    const Case cases[] = {
        {"five thirty", "05:30"},
        {"five", declines},
        {"five p m", "05:00 p.m."},
        {"thirteen p m", "13:00 p.m."},
        {"twenty p m", "20:00 p.m."},
        {"twenty five p m", declines},
        {"FIVE P M", "05:00 P.M."},
        {"five P m", "05:00 p.m."},
        {"five in the morning", "05:00 a.m."},
        {"seven thirty in the evening", "07:30 p.m."},
        {"three in the afternoon", "03:00 p.m."},
        {"quarter past five p m", "05:15 p.m."},
        {"quarter past twelve", "12:15"},
        {"half past ten", "10:30"},
        {"quarter to one", "12:45"},
        {"ten to one", "12:50"},
        {"ten to five", "04:50"},
        {"twenty minutes to five", "04:40"},
        {"seven o'clock in the evening", "07:00 p.m."},
        {"five o'clock", "05:00"},
        {"five oclock", "05:00"},
        {"twelve o'clock p m", "12:00 p.m."},
        {"ten past five", declines},
        {"ten thirty", declines},
        {"twelve forty five", declines},
        {"ten thirty p m", "10:30 p.m."},
        {"ten oh five", "10:05"},
        {"ten five", "10:05"},
        {"five twenty five", "05:25"},
        {"five p m e s t", "05:00 p.m. est"},
        {"five pm gmt", "05:00 p.m. gmt"},
        {"five p m G M T", "05:00 p.m. GMT"},
        {"five e s t", "05:00 est"},
        {"at ten to five p m", "at 04:50 p.m."},
        {"At ten to five P M", "At 04:50 P.M."},
        // "X to H" writes only real clock times.
        {"seventy to five", declines},
        {"ten to zero", declines},
        {"zero to five", declines},
        {"ten to thirty", declines},
        {"at seventy to five p m", declines},
        {"quarter to zero", declines},
        {"quarter past one sextillion", declines},
        // A character that changes length on lower-casing before the zone and period.
        {"\u0130 ten to five P M E S T", "\u0130 04:50 P.M. EST"},
        {"\u0130\u0130 five thirty p m est", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::time::parse(input), expected) << input;
}

TEST(SpokenTime, FormatsTheClock) {
    // Empty period and zone leave no trailing space.
    EXPECT_EQ(en::time::format_time(5, 30, "", ""), "05:30");
    EXPECT_EQ(en::time::format_time(12, 5, "p.m.", ""), "12:05 p.m.");
    EXPECT_EQ(en::time::format_time(5, 0, "p.m.", "est"), "05:00 p.m. est");
    // With no period, a single space still separates the time from the zone.
    EXPECT_EQ(en::time::format_time(13, 0, "", "GMT"), "13:00 GMT");
}

} // namespace lextide::itn
