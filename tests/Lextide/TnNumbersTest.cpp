/*
 * Pins the number wording that the written-to-spoken rules build on, then the rules for plain,
 * ordinal, decimal and fractional numbers. The makers cut a number into groups of three digits,
 * word each group and add its scale name, with a top group that may run past 999. The rules decide
 * whether a text is read as a value or digit by digit, and decline when the value is too large for
 * the wording they use.
 */
#include "Lextide/src/tn/en/cardinal.hpp"
#include "Lextide/src/tn/en/decimal.hpp"
#include "Lextide/src/tn/en/fraction.hpp"
#include "Lextide/src/tn/en/number_words.hpp"
#include "Lextide/src/tn/en/ordinal.hpp"

#include "tests/Lextide/Cases.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace lextide::tn {

using lextide::testing::Case;
using lextide::testing::declines;

TEST(NumberWords, Makers) {
    // Characters that are not digits are skipped, not refused.
    EXPECT_EQ(en::spell_digits("12-34"), "one two three four");
    // Without digits the result is an empty string, not a decline, so a caller that needs a
    // reading has to check for digits first.
    EXPECT_EQ(en::spell_digits("abc"), "");
    // A zero group must add no words, or 1,000,005 would get a "zero" in its middle. The word
    // "zero" comes from number_to_words, for a total of zero.
    EXPECT_EQ(en::chunk_to_words(0), "");
    EXPECT_EQ(en::chunk_to_words(105), "one hundred five");
    EXPECT_EQ(en::chunk_to_words(40), "forty");
    // Above 999 the hundreds are counted past nine: 1234 is 12 hundreds and 34. The top group of
    // very large numbers depends on this.
    EXPECT_EQ(en::chunk_to_words(1234), "twelve hundred thirty four");
    EXPECT_EQ(en::number_to_words(0), "zero");
    EXPECT_EQ(en::number_to_words(101), "one hundred one");
    EXPECT_EQ(en::number_to_words(1005), "one thousand five");
    // The smallest 64-bit value has no positive counterpart in its own type, so its size must be
    // taken without negating it as a signed number.
    EXPECT_EQ(en::number_to_words(std::numeric_limits<std::int64_t>::min()),
              "minus nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion thirty "
              "six billion eight hundred fifty four million seven hundred seventy five thousand eight hundred eight");
    EXPECT_EQ(en::number_to_words_and(0), "zero");
    EXPECT_EQ(en::number_to_words_and(105), "one hundred and five");
    // The "and" joins hundreds to a rest within the last group. Here that group is 5, with no
    // hundreds, so there is no "and"; in 2000100 the rest is missing instead.
    EXPECT_EQ(en::number_to_words_and(1005), "one thousand five");
    EXPECT_EQ(en::number_to_words_and(105105), "one hundred five thousand one hundred and five");
    EXPECT_EQ(en::number_to_words_and(2000100), "two million one hundred");
    EXPECT_EQ(en::number_to_words_and(300), "three hundred");
    // The group before "quintillion" reads up to 1999; from 2 × 10^21 there is no reading.
    const lextide::UInt128 quintillion = 1'000'000'000'000'000'000;
    // The top group is 1999, read as 19 hundreds and 99, the last count that the wording covers.
    EXPECT_EQ(en::number_to_words_and(quintillion * 1999), "nineteen hundred ninety nine quintillion");
    EXPECT_EQ(en::number_to_words_and(quintillion * 2000), std::nullopt);
    // With all bits set this is the largest 128-bit value, far above the limit, and it must be
    // refused before any word is looked up.
    EXPECT_EQ(en::number_to_words_and(~lextide::UInt128{0}), std::nullopt);
}

// Up to four digits without a leading zero are read as a value, and longer bare runs digit by
// digit: "1000" is "one thousand", "10000" is "one zero zero zero zero". A comma or a minus sign
// forces the value, so "-10000" is "minus ten thousand" and "-007" loses its zeros while "007"
// keeps them.
TEST(WrittenCardinal, Table) {
    // Commas are removed without checking the group size, so "1,2,3" is 123. The row with 10^21
    // has a top group of 1000, which gives "ten hundred quintillion".
    const Case cases[] = {
        {"0", "zero"},
        {"00", "zero zero"},
        {"5", "five"},
        {"10", "ten"},
        {"100", "one hundred"},
        {"101", "one hundred and one"},
        {"110", "one hundred and ten"},
        {"1,001", "one thousand one"},
        {"1,100", "one thousand one hundred"},
        {"1000", "one thousand"},
        {"1,000", "one thousand"},
        {"2024", "two thousand twenty four"},
        {"007", "zero zero seven"},
        {"10000", "one zero zero zero zero"},
        {"10,000", "ten thousand"},
        {"-10000", "minus ten thousand"},
        {"-0", "minus zero"},
        {"-007", "minus seven"},
        {"12,345", "twelve thousand three hundred and forty five"},
        {"1,2,3", "one hundred and twenty three"},
        {"1,234,567", "one million two hundred thirty four thousand five hundred and sixty seven"},
        {" 42 ", "forty two"},
        {"1,000,000,000,000,000,000,000", "ten hundred quintillion"},
        {"1,999,999,999,999,999,999,999",
         "nineteen hundred ninety nine quintillion nine hundred ninety nine quadrillion nine hundred ninety nine "
         "trillion nine hundred ninety nine billion nine hundred ninety nine million nine hundred ninety nine "
         "thousand nine hundred and ninety nine"},
        // Beyond the tables, or beyond 128 bits: declines, never an out-of-range read.
        {"2,000,000,000,000,000,000,000", declines},
        {"-2000000000000000000000", declines},
        {"999,999,999,999,999,999,999,999,999,999,999,999,999", declines},
        {"4 2", declines},
        {"+5", declines},
        {"5.0", declines},
        {"--5", declines},
        {"5-", declines},
        {"1e3", declines},
        {",", declines},
        {"", declines},
        {"\u0661\u0662", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::cardinal::parse(input), expected) << input;
    // Without sign or commas any number of digits is spelled.
    EXPECT_EQ(en::cardinal::parse(std::string(50, '9')), en::spell_digits(std::string(50, '9')));
}

// When the suffix fits the number, the last word turns into an ordinal, with "th" for 11 and 112.
// When it does not fit, the number is read on its own and "th" is kept apart: "3th" is "three th".
// Three digits with a wrong suffix are spelled out, so "101th" is "one zero one th".
TEST(WrittenOrdinal, Table) {
    const Case cases[] = {
        {"1st", "first"},
        {"11th", "eleventh"},
        {"21st", "twenty first"},
        {"100th", "one hundredth"},
        {"0th", "zeroth"},
        {"1,000th", "one thousandth"},
        {"112th", "one hundred twelfth"},
        {"3rd", "third"},
        {"123rd", "one hundred twenty third"},
        {"3th", "three th"},
        {"22th", "twenty two th"},
        {"101th", "one zero one th"},
        {"123th", "one two three th"},
        {"1ST", declines},
        {"1 st", declines},
        {"th", declines},
        {"99999999999999999999th", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::ordinal::parse(input), expected) << input;
    EXPECT_EQ(en::ordinal::number_to_ordinal_words(-1), "minus first");
    // Just the last word changes, so a scale name takes the "th" and the words before it stay as
    // they are.
    EXPECT_EQ(en::ordinal::cardinal_to_ordinal("one quadrillion"), "one quadrillionth");
    // Empty text has no last word to change and must come back empty.
    EXPECT_EQ(en::ordinal::cardinal_to_ordinal(""), "");
}

// Digits after the point are spelled singly and closing zeros are kept: "12.50" ends in "five
// zero". A missing whole part stays unsaid here, although the measure rule reads ".5 km" with
// "zero".
TEST(WrittenDecimal, Table) {
    // A point or a scale is required, so "5" declines. A scale word may touch the number, as in
    // "5million", but a lone letter needs a space: "5 M" reads and "5M" declines. Letters are kept
    // as letters, not expanded.
    const Case cases[] = {
        {"3.14", "three point one four"},
        {".5", "point five"},
        {"-.5", "minus point five"},
        {"5.0", "five point zero"},
        {"0.001", "zero point zero zero one"},
        {"12.50", "twelve point five zero"},
        {"5 million", "five million"},
        {"5million", "five million"},
        {"-3 K", "minus three K"},
        {"1.5 million", "one point five million"},
        {"2.5 B", "two point five B"},
        {"5 M", "five M"},
        {"5M", declines},
        {"5", declines},
        {"5.", declines},
        {"1.2.3", declines},
        {"1,234.5", declines},
        {"million", declines},
        {"99999999999999999999.5", declines},
        {"99999999999999999999 million", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::decimal::parse(input), expected) << input;
}

// The lower number is read as an ordinal, plural unless the upper one is 1, so 2/21 is "two twenty
// firsts". Below 2 and 4 stand "half" and "quarter" instead, and below 1 the word "over" is used.
// A whole number in front joins with "and", where 1/2 turns into "a half" but 1/3 stays "one
// third".
TEST(WrittenFraction, Table) {
    // Spaces around the slash and an ordinal ending, as in "1/4th", do not change the reading, but
    // a further word such as "cup" makes the rule decline.
    const Case cases[] = {
        {"1/2", "one half"},
        {"1 1/2", "one and a half"},
        {"2 3/4", "two and three quarters"},
        {"1 1/3", "one and one third"},
        {"3/4", "three quarters"},
        {"1/4", "one quarter"},
        {"2/3", "two thirds"},
        {"5/8", "five eighths"},
        {"1/100", "one one hundredth"},
        {"1/21", "one twenty first"},
        {"2/21", "two twenty firsts"},
        {"1/0", "one zeroth"},
        {"-1/2", "minus one halves"},
        {"3/1", "three over one"},
        {"1/2nd", "one half"},
        {"1/4th", "one quarter"},
        {"1 / 2", "one half"},
        {"1 /2", "one half"},
        {"1/ 2", "one half"},
        {"a 1/2", declines},
        {"1/2 cup", declines},
        {"1/", declines},
        {"/2", declines},
        {"99999999999999999999/2", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::fraction::parse(input), expected) << input;
}

} // namespace lextide::tn
