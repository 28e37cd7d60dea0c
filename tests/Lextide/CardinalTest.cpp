#include "Lextide/src/itn/en/cardinal.hpp"

#include "tests/Lextide/AllocationMeter.hpp"
#include "tests/Lextide/Cases.hpp"

#include <gtest/gtest.h>

namespace lextide::itn::en::cardinal {

using lextide::testing::declines;

namespace {

std::optional<std::string> standard(const char* text) {
    auto value = words_to_number(text);
    return value ? std::optional(toDecimal(*value)) : std::nullopt;
}

std::optional<std::string> aviation(const char* text) {
    auto value = words_to_number_aviation(text);
    return value ? std::optional(toDecimal(*value)) : std::nullopt;
}

std::string repeated(const std::string& words, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += words;
    return text;
}

} // namespace

TEST(SpokenCardinal, BothReadings) {
    struct Case {
        const char* input;
        std::optional<std::string> standard;
        std::optional<std::string> aviation;
    };
    const Case cases[] = {
        {"one hundred and five", "105", "105"},
        {"a hundred", "100", "100"},
        {"A Thousand", "1000", "1000"},
        {"zero thousand", "1000", "1000"},
        {"two thousand three hundred", "2300", "2300"},
        {"five million", "5000000", "5000000"},
        {"three crore", "30000000", "30000000"},
        {"two lakh", "200000", "200000"},
        {"a thousand million", "1001000", "1001000"},
        {"nineteen hundred", "1900", "1900"},
        {"twenty hundred", "2000", "2000"},
        {"nineteen hundred eighty four", "1984", "1984"},
        {"nineteen hundred oh five", "1905", "1905"},
        {"nineteen eighty four", "103", "1984"},
        {"twenty twenty", "40", "2020"},
        {"one twenty", "21", "120"},
        {"twenty one", "21", "21"},
        {"one two three", "123", "123"},
        {"oh five", "5", "5"},
        {"one", "1", "1"},
        {"seven and", "7", "7"},
        {"oh", declines, declines},
        {"and", declines, declines},
        {"double five", declines, declines},
        {"five apples", declines, declines},
        {"nineteen oh five", declines, declines},
    };
    for (const auto& [input, expectedStandard, expectedAviation] : cases) {
        EXPECT_EQ(standard(input), expectedStandard) << input;
        EXPECT_EQ(aviation(input), expectedAviation) << input;
    }
}

TEST(SpokenCardinal, NumbersBeyondOneHundredTwentyEightBitsDecline) {
    // Each "hundred" multiplies by 100: nine and 18 of them is 9 × 10^36, 19 of them 9 × 10^38,
    // beyond the largest signed 128-bit value (about 1.7 × 10^38).
    std::string hundreds = "nine";
    for (int i = 0; i < 18; ++i)
        hundreds += " hundred";
    EXPECT_EQ(standard(hundreds.c_str()), "9" + std::string(36, '0'));
    hundreds += " hundred";
    for (const auto& text : {hundreds, hundreds + " sextillion", "nineteen hundred " + hundreds,
                             "ninety " + hundreds.substr(5) + " thousand"}) {
        EXPECT_EQ(standard(text.c_str()), declines) << text;
        EXPECT_EQ(aviation(text.c_str()), declines) << text;
    }
    // A scale times the number before it: 10^16 × 10^21 fits, 10^18 × 10^21 does not.
    std::string big = "one";
    for (int i = 0; i < 8; ++i)
        big += " hundred";
    EXPECT_EQ(standard((big + " sextillion").c_str()), "1" + std::string(37, '0'));
    EXPECT_EQ(standard((big + " hundred sextillion").c_str()), declines);

    // Digit words: 39 digits still fit, 40 do not.
    std::string digits = "one";
    for (int i = 1; i < 39; ++i)
        digits += " zero";
    EXPECT_EQ(standard(digits.c_str()), "1" + std::string(38, '0'));
    EXPECT_EQ(standard((digits + " zero").c_str()), declines);
    // Aviation groups are concatenated the same way: 40 digits do not fit.
    std::string groups = "ninety nine";
    for (int i = 1; i < 20; ++i)
        groups += " ninety nine";
    EXPECT_EQ(aviation(groups.c_str()), declines);
}

TEST(SpokenCardinal, ChainsOfYearLikeHundreds) {
    // Each leading "nineteen hundred" adds 1900 to the reading of the rest; a rest that reads as
    // nothing (here forty digit words, too long a digit string) leaves the general reading of
    // all the words from that pair on.
    const auto ones = repeated(" one", 40);
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"nineteen hundred nineteen hundred", "3800"},
        {"nineteen hundred nineteen hundred thousand", "4800"},
        {"nineteen hundred" + ones, "1940"},
        {repeated("nineteen hundred ", 25) + ones, "47540"},
        {repeated("twenty hundred ", 30) + "apples", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(standard(input.c_str()), expected) << input;
}

TEST(SpokenCardinal, ALongChainReadsInMemoryLinearInItsLength) {
    // A reader that copied the rest of the text for every pair needed memory growing with the
    // square of the length: 2.6 GB for 136 KB.
    const auto text = repeated("nineteen hundred ", 2000);
    const lextide::testing::AllocationMeter meter;
    EXPECT_EQ(standard(text.c_str()), "3800000");
    EXPECT_LT(meter.bytes(), 32 * text.size());
}

TEST(SpokenCardinal, RuleKeepsZeroAndCapitalisedTwelve) {
    const lextide::testing::Case cases[] = {
        {"minus five", "-5"},      {"negative twelve", "-12"},     {"  twenty five ", "25"},
        {"Zero", "Zero"},          {"Twelve", "Twelve"},           {"TWELVE", "TWELVE"},
        {"twelve", "12"},          {"Twelve apples", declines},    {"minus", declines},
        {"five apples", declines}, {"minus minus five", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(parse_with_reading(input, words_to_number), expected) << input;
    EXPECT_EQ(parse_with_reading("one twenty", words_to_number_aviation), "120");
}

TEST(SpokenCardinal, DigitWords) {
    EXPECT_EQ(single_digit_char("o"), '0');
    EXPECT_EQ(single_digit_char("oh"), '0');
    EXPECT_EQ(single_digit_char("zero"), '0');
    EXPECT_EQ(single_digit_char("nine"), '9');
    for (const char* other : {"ten", "double", "Oh", ""})
        EXPECT_EQ(single_digit_char(other), std::nullopt) << other;
}

} // namespace lextide::itn::en::cardinal
