/*
 * Covers the opposite direction, from spoken words to written form: fixed phrases, names of
 * punctuation marks, and letters or punctuation next to spoken numbers. The phrase rule can
 * replace part of a longer text, while the punctuation rule must match all of it.
 */
#include "Lextide/src/itn/en/punctuation.hpp"
#include "Lextide/src/itn/en/whitelist.hpp"
#include "Lextide/src/itn/en/word.hpp"

#include "tests/Lextide/Cases.hpp"

#include <gtest/gtest.h>

namespace lextide::itn {

using lextide::testing::Case;
using lextide::testing::declines;

TEST(SpokenWhitelist, Table) {
    // A phrase is replaced at its first place only, so "doctor doctor" keeps the second word, but
    // different phrases in one text are all replaced. A capital at the start carries over to the
    // written form. Some entries, such as "r t x", must be the whole input, which is why "an r t x
    // card" declines.
    const Case cases[] = {
        {"doctor smith", "dr. smith"},
        {"Doctor Smith", "Dr. Smith"},
        {"For example", "E.g."},
        {"she misses him", "she mrs. him"},
        {"s and p five hundred", "S&P 500"},
        {"seven eleven", "7-eleven"},
        {"l g a eleven fifty socket", "LGA 1150 socket"},
        {"r t x", "RTX"},
        {"R T X", "RTX"},
        {" p c i e x eight ", "PCIe x8"},
        {"an r t x card", declines},
        {"doctor doctor", "dr. doctor"},
        {"mister and misses smith", "mr. and mrs. smith"},
        // Only whole words: the spoken form must start and end at a word boundary.
        {"the doctors", declines},
        {"doctorate", declines},
        {"a saintly mister", "a saintly mr."},
        {"(doctor) who", "(dr.) who"},
        {"the doctor's bag", "the dr.'s bag"},
        // A character that changes its UTF-8 length on lower-casing keeps the cut in place.
        {"\u0130stanbul doctor", "\u0130stanbul dr."},
        {"\u0130 Doctor \u0130", "\u0130 Dr. \u0130"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::whitelist::parse(input), expected) << input;
}

TEST(SpokenPunctuation, Table) {
    // Case and outer spaces are ignored, but the name must be complete: "question" alone declines.
    const Case cases[] = {
        {"question mark", "?"}, {"Period", "."},        {"ellipsis", "..."},     {" back slash ", "\\"},
        {"pipe", "|"},          {"double quote", "\""}, {"full stop", declines}, {"question", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::punctuation::parse(input), expected) << input;
}

TEST(SpokenLettersAndNumbers, Table) {
    // Single letters are joined to the number, and closing punctuation is set off by a space: "b
    // twelve" is "b12", "five," is "5 ,". In "a hundred" the "a" is taken as a letter, giving
    // "a100". A number on its own declines, as does punctuation after a word that is no number.
    const Case cases[] = {
        {"b twelve", "b12"},      {"X eight", "X8"},    {"a hundred", "a100"},      {"x y twenty", "xy20"},
        {"twenty five.", "25 ."}, {"five,", "5 ,"},     {"minus five?", "-5 ?"},    {"bb twelve", declines},
        {",", declines},          {"twelve", declines}, {"b sextillion", declines}, {"apples.", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::word::parse(input), expected) << input;
}

} // namespace lextide::itn
