/*
 * Checks the rescorer's static helpers that tie tokens, words and bytes of the text together.
 * Tokens are joined into timed words, words are mapped back to token ranges or found by time, and
 * words are placed in the text as byte ranges. Ranges are half-open, and a helper that cannot give
 * a sure answer returns none instead of a guess.
 */
#include "tests/Norvox/Vocabulary/RescorerFixture.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using R = VocabularyRescorer;
using Range = std::optional<IndexRange>;

// Token i lasts from second i to i + 1, so the times expected of a word can be read as token
// positions.
std::vector<TokenTiming> tokens(const std::vector<std::string>& pieces) {
    std::vector<TokenTiming> timings;
    for (std::size_t i = 0; i < pieces.size(); ++i)
        timings.push_back({pieces[i], static_cast<int>(i), static_cast<double>(i), static_cast<double>(i + 1), 1.0f});
    return timings;
}

// A marker or a leading blank opens a new word. A skipped token inside a word keeps the word's
// times, 0 to 3, but costs it its range, which could not leave out the token in the middle. An
// opening mark that stands alone counts for neither time nor range: "x" starts at 1.
TEST(VocabularyRescorerAlignment, WordsFromTokensWithTheirTokenRanges) {
    const std::string m = "\xE2\x96\x81";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<R::WordTiming> words;
    };
    for (const auto& c : std::vector<Case>{
             {"plain",
              {m + "Hel", "lo", m + "world"},
              {{"Hello", 0, 2, IndexRange{0, 2}}, {"world", 2, 3, IndexRange{2, 3}}}},
             {"a skipped token inside a word",
              {m + "Hel", "<blank>", "lo", m + "world"},
              {{"Hello", 0, 3, std::nullopt}, {"world", 3, 4, IndexRange{3, 4}}}},
             {"a skipped token between words",
              {m + "Hel", "lo", "<pad>", m + "world", "<blank>"},
              {{"Hello", 0, 2, IndexRange{0, 2}}, {"world", 3, 4, IndexRange{3, 4}}}},
             {"a first token without a marker", {"He", "y"}, {{"Hey", 0, 2, IndexRange{0, 2}}}},
             {"a lone blank opens an empty word",
              {m + "a", " ", "b"},
              {{"a", 0, 1, IndexRange{0, 1}}, {"b", 2, 3, IndexRange{2, 3}}}},
             {"a lone marker too", {m, "x", ""}, {{"x", 1, 2, IndexRange{1, 2}}}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(R::buildWordTimings(tokens(c.pieces)), c.words);
    }
}

// Words 3 and 4 cover [7, 9) and [9, 12), which touch and join to [7, 12). Word 2 has no range,
// and 6 is past the end of the list; both give none.
TEST(VocabularyRescorerAlignment, TokenRangesOfConsecutiveTouchingWords) {
    std::vector<R::WordTiming> words(6);
    words[3].tokenRange = IndexRange{7, 9};
    words[4].tokenRange = IndexRange{9, 12};
    words[5].tokenRange = IndexRange{13, 14};
    EXPECT_EQ(R::tokenRange({3, 4}, words), (Range{IndexRange{7, 12}}));
    EXPECT_EQ(R::tokenRange({3, 5}, words), Range{});
    EXPECT_EQ(R::tokenRange({4, 5}, words), Range{}); // a gap between 12 and 13
    EXPECT_EQ(R::tokenRange({}, words), Range{});
    EXPECT_EQ(R::tokenRange({2}, words), Range{});
    EXPECT_EQ(R::tokenRange({6}, words), Range{});
}

TEST(VocabularyRescorerAlignment, NearestWordPrefersTheEarlierOnTies) {
    const std::vector<R::WordTiming> words{{"a", 0, 1, {}}, {"b", 2, 3, {}}};
    EXPECT_EQ(R::nearestWord(words, 1.5)->index, 0u);
    EXPECT_EQ(R::nearestWord(words, 2.2)->index, 1u);
    EXPECT_DOUBLE_EQ(R::nearestWord(words, 2.2)->delta, 0.3);
    EXPECT_FALSE(R::nearestWord({}, 1.0));
}

// Offsets are bytes, yet a cut must not split a character: byte 2 lies inside the two-byte é.
TEST(VocabularyRescorerAlignment, SubstringsCutOnlyBetweenCharacters) {
    EXPECT_FALSE(R::substring("h\xC3\xA9llo", {0, 2}));
    EXPECT_EQ(R::substring("h\xC3\xA9llo", {0, 3}), "h\xC3\xA9");
    EXPECT_FALSE(R::substring("abc", {2, 1}));
    EXPECT_FALSE(R::substring("abc", {1, 4}));
    EXPECT_FALSE(R::substring("e\xCC\x81x", {0, 1})); // inside e + combining acute
    // An empty range at the very end is valid and gives an empty text, not none.
    EXPECT_EQ(R::substring("abc", {3, 3}), "");
}

// Placing is all or nothing: one word without a sure place leaves the whole list without ranges.
// In "a , , b" the comma could be either of two, and in "Hello big there" a word of the text is
// unaccounted for. Outer punctuation falls outside a range, so "world." covers 7 to 12, while the
// plus of "A+" stays in.
TEST(VocabularyRescorerAlignment, PlacesWordsOnlyWhenThereIsOneWay) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
        std::vector<Range> ranges;
    };
    const Range none;
    for (const auto& c : std::vector<Case>{
             {"Hello, world.", {"Hello,", "world."}, {IndexRange{0, 5}, IndexRange{7, 12}}},
             {"\xC2\xABHello\xC2\xBB,", {"\xC2\xABHello\xC2\xBB,"}, {IndexRange{2, 7}}},
             {"(Hello)", {"(Hello)"}, {none}},
             {"A+ grade", {"A+", "grade"}, {IndexRange{0, 2}, IndexRange{3, 8}}},
             {"Hello!", {"Hello!"}, {none}},
             {",", {","}, {none}},
             {"a , , b", {"a", ",", "b"}, {none, none, none}},
             {"Hello big there", {"Hello", "there"}, {none, none}},
             {"hello there", {"Hello", "there"}, {none, none}},
             {"Hello there", {"Hello", ""}, {none, none}},
             {"-- x y --", {"x", "y"}, {IndexRange{3, 4}, IndexRange{5, 6}}},
             {"x y z", {"x", "y"}, {none, none}}, // a letter follows the last word
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(R::alignBaseWordsToUTF8Ranges(c.text, c.words), c.ranges);
    }
    EXPECT_TRUE(R::alignBaseWordsToUTF8Ranges("text", {}).empty());
}

// An invalid byte is one byte of the text, not the three of its replacement character.
TEST(VocabularyRescorerAlignment, TextThatIsNotUtf8IsCutAtItsOwnBytesAndGetsNoPlaces) {
    EXPECT_EQ(R::substring("\xFF\xFF ab", {3, 5}), "ab");
    EXPECT_EQ(R::substring("\xFF\xFF ab", {0, 1}), "\xFF");
    // The text is five bytes long. Counting three bytes for each invalid one would make it nine,
    // and this range would wrongly fit.
    EXPECT_FALSE(R::substring("\xFF\xFF ab", {3, 7}));
    for (const auto& [text, words] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"\xFF\xFF\xFF\xFF ab", {"ab"}},
             {"ab \xFF\xFF\xFF\xFF cd", {"ab", "\xFF\xFF\xFF\xFF", "cd"}},
             {"ab cd\xC3", {"ab", "cd"}},
         }) {
        SCOPED_TRACE(text);
        // The expected list holds an empty range for every word, even those standing before the
        // invalid bytes.
        EXPECT_EQ(R::alignBaseWordsToUTF8Ranges(text, words), std::vector<Range>(words.size()));
    }
}

// Word i covers the bytes 2i to 2i + 1, so the last, 4999, covers 9998 to 9999. A search that
// recursed once per word would go 5000 calls deep.
TEST(VocabularyRescorerAlignment, ManyRepeatedWordsAlignWithoutDeepRecursion) {
    std::string text;
    std::vector<std::string> words;
    for (int i = 0; i < 5000; ++i) {
        text += "w ";
        words.push_back("w");
    }
    const auto ranges = R::alignBaseWordsToUTF8Ranges(text, words);
    ASSERT_EQ(ranges.size(), words.size());
    EXPECT_EQ(ranges.back(), (Range{IndexRange{9998, 9999}}));
}

} // namespace
} // namespace norvox
