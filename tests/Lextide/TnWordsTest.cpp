/*
 * Pins the rules that depend on symbols and fixed words more than on numbers: equations, Roman
 * numerals after a known word, mixed tokens and a list of abbreviations. They are strict about
 * letter case and shape, because a loose match would change ordinary words in a sentence. Many
 * rows therefore check that near misses decline.
 */
#include "Lextide/src/tn/en/math.hpp"
#include "Lextide/src/tn/en/roman.hpp"
#include "Lextide/src/tn/en/whitelist.hpp"
#include "Lextide/src/tn/en/word.hpp"

#include "tests/Lextide/Cases.hpp"

#include <gtest/gtest.h>

namespace lextide::tn {

using lextide::testing::Case;
using lextide::testing::declines;

// An equals sign is required, so "2 + 2" declines. Numbers are read by value, which turns "006"
// into "six"; decimals and names such as "x2" are refused.
TEST(WrittenMath, Table) {
    const Case cases[] = {
        {"3 + 4 = 7", "three plus four equals seven"},
        {"10/2=5", "ten divided by two equals five"},
        {"a=b", "a equals b"},
        {"-5 = x", "minus five equals x"},
        {"2*3=006", "two times three equals six"},
        {"2 + 2", declines},
        {"1.5 = x", declines},
        {"x2 = 4", declines},
        {"99999999999999999999 = x", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::math::parse(input), expected) << input;
}

TEST(WrittenRoman, Table) {
    // The word in front picks the form: "Chapter" takes "four", a name such as "Louis" takes
    // "fourteenth". After a name a single letter declines, as in "Henry V", though "Part I" reads.
    // The order of letters is not checked strictly: IIII adds up to 4, and IC is 100 less 1.
    const Case cases[] = {
        {"Chapter IV", "Chapter four"},
        {"chapter iv", "chapter four"},
        {"CHAPTER IV", "CHAPTER four"},
        {"Louis XIV", "Louis fourteenth"},
        {"LOUIS XIV", declines},
        {"Henry V", declines},
        {"Henry VIII", "Henry eighth"},
        {"Part I", "Part one"},
        {"Section IIII", "Section four"},
        {"Article IC", "Article ninety nine"},
        {"World War II", declines},
        {"Chapter", declines},
        {"Chapter IV2", declines},
        // A value of zero or less is no numeral: it would read "Chapter minus one".
        {"Chapter IIIIIIIIIIIX", declines},
        {"Chapter IX", "Chapter nine"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::roman::parse(input), expected) << input;
}

TEST(WrittenWord, Table) {
    // Digits are spelled one at a time, so "50%" is "five zero percent" here, while the measure
    // rule says "fifty percent". Letters or digits alone, and words joined by a hyphen or slash,
    // decline.
    const Case cases[] = {
        {"mp3", "mp three"},      {"MP3", declines},       {"A++", "A plus plus"},
        {"Q&A", "Q and A"},       {"#1", "hash one"},      {"50%", "five zero percent"},
        {"e-mail", declines},     {"and/or", declines},    {"AND/OR", declines},
        {"abc", declines},        {"123", declines},       {"a b", declines},
        {"\u20AC5", "euro five"}, {"caf\u00E9", declines}, {"b2b", "b two b"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::word::parse(input), expected) << input;
}

TEST(WrittenWhitelist, Table) {
    // Listed abbreviations match by exact case: "Dr." reads, "dr." and "DR." do not. Dotted
    // capitals need at least two letters, and lose their dots and the spaces between them; the
    // closing dot may be missing, as in "J.R.R".
    const Case cases[] = {
        {"Dr.", "doctor"},       {"Dr", "doctor"},    {"dr.", declines},
        {"DR.", declines},       {" Mr. ", "mister"}, {"401(k)", "four oh one k"},
        {"401k", declines},      {"U.S.A.", "USA"},   {"U. S. A.", "USA"},
        {"U.S.", "US"},          {"J.R.R", "JRR"},    {"U.", declines},
        {"u.s.", declines},      {"Ph.D.", declines}, {"A.1", declines},
        {"e.g.", "for example"}, {"tv", "TV"},        {"approx.", "approximately"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::whitelist::parse(input), expected) << input;
}

} // namespace lextide::tn
