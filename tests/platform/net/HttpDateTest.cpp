/*
 * Checks the conversion between HTTP date texts and time points in both directions. Parsing
 * accepts some variation in case, day digits and zone, but refuses other layouts and impossible
 * dates; formatting writes one fixed form in GMT.
 */
#include "platform/net/HttpDate.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;
using platform::net::formatHttpDate;
using platform::net::parseHttpDate;

TEST(HttpDateTest, ParsesTheHttpDateForm) {
    const auto expected = sys_days(1994y / November / 6) + 8h + 49min + 37s;
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
    EXPECT_EQ(parseHttpDate("sun, 6 nov 1994 08:49:37 UTC"), expected);
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 10:49:37 GMT+02:00"), expected);
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 03:49:37 -0500"), expected);
    EXPECT_EQ(parseHttpDate("Thu, 29 Feb 2024 00:00:00 GMT"), sys_days(2024y / February / 29));
    // A clock counting nanoseconds from 1970 in 64 bits reaches from September 1677 to April 2262,
    // so these two dates lie just inside its ends.
    EXPECT_EQ(parseHttpDate("Fri, 01 Oct 1677 00:00:00 GMT"), sys_days(1677y / October / 1));
    EXPECT_EQ(parseHttpDate("Sat, 01 Apr 2262 00:00:00 GMT"), sys_days(2262y / April / 1));
}

TEST(HttpDateTest, RefusesAnythingElse) {
    // These include a missing zone, the two older date layouts, spaces around the text, days the
    // calendar lacks, hour 24 and a zone name that is not supported.
    for (const char* text :
         {"", "120", "Sun, 06 Nov 1994 08:49:37", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
          " Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 31 Nov 1994 08:49:37 GMT",
          "Wed, 29 Feb 2023 00:00:00 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 PST",
          // Beyond what the clock holds.
          "Sat, 01 Jan 0000 00:00:00 GMT", "Sun, 01 Jan 0994 00:00:00 GMT", "Mon, 01 Sep 1677 00:00:00 GMT",
          "Mon, 01 May 2262 00:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT"}) {
        EXPECT_FALSE(parseHttpDate(text)) << text;
    }
}

TEST(HttpDateTest, FormatsWhatItParses) {
    const auto time = sys_days(2031y / January / 2) + 3h + 4min + 5s + 600ms;
    EXPECT_EQ(formatHttpDate(time), "Thu, 02 Jan 2031 03:04:05 GMT");
    // The text has whole seconds only, so 5.6 s is written as 05 and comes back without the 600
    // ms.
    EXPECT_EQ(parseHttpDate(formatHttpDate(time)), floor<seconds>(time));
}
