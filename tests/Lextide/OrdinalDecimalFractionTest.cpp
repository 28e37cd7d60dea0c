/*
 * Tests three parsers for spoken English numbers: ordinals, decimals and fractions. Each takes a
 * whole phrase and either returns its written form or declines, and the tables set accepted
 * phrases beside near misses that must be refused.
 */
#include "Lextide/src/itn/en/decimal.hpp"
#include "Lextide/src/itn/en/fraction.hpp"
#include "Lextide/src/itn/en/ordinal.hpp"

#include "tests/Lextide/Cases.hpp"

#include <gtest/gtest.h>

namespace lextide::itn {

using lextide::testing::Case;
using lextide::testing::declines;

TEST(SpokenOrdinal, Table) {
    // The suffix depends on the last two digits: 111 and 112 take "th" although they end in 1 and
    // 2, while 101 takes "st". After a tens word only a unit may follow, so "twenty eleventh"
    // declines.
    const Case cases[] = {
        {"first", "1st"},
        {"second", "2nd"},
        {"eleventh", "11th"},
        {"zeroth", "0th"},
        {"twenty first", "21st"},
        {"Thirty Third", "33rd"},
        {"one hundred first", "101st"},
        {"one hundred twelfth", "112th"},
        {"one hundred eleventh", "111th"},
        {"one thousand and first", "1001st"},
        {"one hundredth", "100th"},
        {"two thousandth", "2000th"},
        {"twenty eleventh", declines},
        {"a hundredth", declines},
        {"firsts", declines},
        {"", declines},
        // 9 × 10^18 fits 64 bits, a billion times it does not; neither does 10^21 before "first".
        {"nine quintillion billionth", declines},
        {"one sextillion first", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::ordinal::parse(input), expected) << input;
}

TEST(SpokenDecimal, Table) {
    // Words after "point" are written one after another, not added: twenty and five give 20 then
    // 5, hence 1.205. Without "point" a scale word is required, and then a minus sign declines.
    // Nine hundred quintillion is 9 × 10^20, beyond 64 bits.
    const Case cases[] = {
        {"two point five", "2.5"},
        {"three point one four", "3.14"},
        {"one point oh five", "1.05"},
        {"zero point five", "0.5"},
        {"point five", ".5"},
        {"minus two point five", "-2.5"},
        {"negative point five", "-.5"},
        {"one point twenty five", "1.205"},
        {"one point", declines},
        {"five", declines},
        {"one point two point three", declines},
        {"two point five million", "2.5 million"},
        {"five million", "5 million"},
        {"two thousand", "2 thousand"},
        {"Five Million", "5 Million"},
        {"five MILLION", "5 MILLION"},
        {"minus five million", declines},
        {"nine hundred quintillion point five", declines},
        // A character that grows on lower-casing before the scale word leaves the cut in place.
        {"\u0130 five million", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::decimal::parse(input), expected) << input;
}

TEST(SpokenFraction, Table) {
    // A numerator above one needs a plural denominator, so "three third" declines, but "one
    // quarters" passes. "five hundredths" is a fraction while "one hundredth" is not; the ordinal
    // parser reads that as 100th. A zero or missing numerator declines.
    const Case cases[] = {
        {"one half", "1/2"},          {"three quarters", "3/4"}, {"two thirds", "2/3"},     {"one quarters", "1/4"},
        {"five hundredths", "5/100"}, {"one and a half", "1/2"}, {"One Third", "1/3"},      {"three third", declines},
        {"one hundredth", declines},  {"a half", declines},      {"zero halves", declines}, {"half", declines},
        {"two seconds", declines},    {"one halfs", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::fraction::parse(input), expected) << input;
}

} // namespace lextide::itn
