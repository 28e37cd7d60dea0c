/*
 * Pins how written English is turned into speakable words: money, fractions, percentages,
 * ordinals, years, abbreviations and punctuation. Whole sentences go through the normalizer and
 * then through a helper that evens out spacing, so the table checks wording rather than exact
 * blanks. The number-to-words functions are also called directly, which reaches negative and very
 * large values without the text rules in between.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsEnglishNormalizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>

namespace normalizer = norvox::LuxTtsEnglishNormalizer;

namespace {

// The words of `text` with runs of spaces collapsed and no space before a comma, as the
// phonemizer reads them.
std::string words(const std::string& text) {
    std::istringstream stream(text);
    std::string word, out;
    // Extraction by whitespace drops leading, trailing and repeated blanks; a word starting with a
    // comma is joined to the one before it.
    while (stream >> word)
        out += (out.empty() || word.starts_with(',') ? "" : " ") + word;
    return out;
}

} // namespace

TEST(LuxTtsEnglishNormalizer, SpellsOutMoneyFractionsOrdinalsYearsAndAbbreviations) {
    // Rows with several items also show that neighbouring rules do not disturb each other.
    // Grouping commas go before a number is read, so 1,234 is read in pairs like the year 1066,
    // while 1000 and 3000 stay plain cardinals.
    const std::vector<std::pair<std::string, std::string>> table{
        {"Dr. Smith paid $5.50", "doctor. Smith paid five dollars, fifty cents"},
        {"$1 / $0.01 / $0 / $.5 / $1.05", "one dollar / one cent / zero dollars / five cents / one dollar, five cents"},
        {"$1.2.3", "one point two . three dollars"},
        {"£1,000", "one thousand pounds"},
        {"1/2, 3/4, 2/3, 7/100, 1/0", "one half, three quarters, two third, seven one hundredth, one zeroth"},
        {"5/2 and 3/4", "five halves and three quarters"},
        {"3.5%", "three point five percent"},
        {"50%", "fifty percent"},
        {"21st, 12th, 101st, 1001st", "twenty-first, twelfth, one hundred first, one thousand, first"},
        {"21ST", "twenty-one ST"},
        {"1066, 1905, 1900, 2000, 2005, 2024, 2100",
         "ten sixty-six, nineteen oh five, nineteen hundred, two thousand, two thousand five, twenty twenty-four, "
         "twenty-one hundred"},
        {"1000, 1001, 3000, 1000000", "one thousand, ten oh one, three thousand, one million"},
        {"1,234.56", "twelve thirty-four point fifty-six"},
        {"1,2,3", "one hundred twenty-three"},
        {"12345678901234567890", "zero"},
        {"-5", "- five"},
        {"St. Louis / CO", "saint. Louis / company"},
        {"Mrs Jones, Mr Jones etc", "misess Jones, mister Jones et cetera"},
        {"costly", "costly"}, // abbreviations only match whole words
        {"\u201Chi\u201D\uFF0C wait...", "\"hi\", wait\u2026"},
    };
    for (const auto& [input, expected] : table) {
        EXPECT_EQ(words(normalizer::normalize(input)), expected) << input;
    }
}

TEST(LuxTtsEnglishNormalizer, CardinalAndOrdinalWords) {
    EXPECT_EQ(normalizer::cardinalWords(1'234'567),
              "one million, two hundred thirty-four thousand, five hundred sixty-seven");
    // Trillion is the largest scale word, so 10^15 is counted as a thousand of them.
    EXPECT_EQ(normalizer::cardinalWords(1'000'000'000'000'000), "one thousand trillion");
    EXPECT_EQ(normalizer::cardinalWords(-21), "minus twenty-one");
    // The most negative number has no positive counterpart in 64 bits.
    EXPECT_TRUE(normalizer::cardinalWords(std::numeric_limits<std::int64_t>::min())
                    .starts_with("minus nine million, two hundred twenty-three thousand, three hundred seventy-two "
                                 "trillion, "));
    // Only the last word changes: "twenty" turns its y into "ieth", "one" becomes the irregular
    // "first", and "seven" just gains "th".
    EXPECT_EQ(normalizer::ordinalize("twenty"), "twentieth");
    EXPECT_EQ(normalizer::ordinalize("one hundred one"), "one hundred first");
    EXPECT_EQ(normalizer::ordinalize("seven"), "seventh");
    // Twenty nines exceed 64 bits, so the text comes back unchanged.
    EXPECT_EQ(normalizer::ordinalWords("99999999999999999999th"), "99999999999999999999th");
    EXPECT_EQ(normalizer::ordinalWords("3rd"), "third");
}
