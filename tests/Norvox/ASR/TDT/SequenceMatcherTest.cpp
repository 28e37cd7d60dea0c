/*
 * Checks the searches that find where two token sequences overlap, using characters as elements so
 * that a match can be read off the strings. A result gives the start in the previous sequence, the
 * start in the current one and the length.
 */
#include "Norvox/ASR/TDT/SequenceMatcher.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace norvox {
namespace {

const auto same = [](char a, char b) { return a == b; };

std::optional<SequenceMatch> suffix(std::string_view previous, std::string_view current, std::int64_t maxOverlap) {
    return SequenceMatcher::findSuffixPrefixMatch(std::span(previous), std::span(current), maxOverlap, same);
}

std::optional<SequenceMatch> bounded(std::string_view previous, std::string_view current, std::int64_t length,
                                     std::int64_t starts) {
    return SequenceMatcher::findBoundedSubstringMatch(std::span(previous), std::span(current), length, starts, same);
}

TEST(SequenceMatcherTest, LongestOverlapAndTailWindowWin) {
    EXPECT_EQ(suffix("xabab", "ababy", 8), (SequenceMatch{1, 0, 4}));
    EXPECT_EQ(suffix("xabab", "ababy", 3), (SequenceMatch{3, 0, 2}));     // the cap bounds the overlap
    EXPECT_EQ(bounded("abcab", "abz", 15, 20), (SequenceMatch{0, 0, 2})); // earliest start on equal length
    // With one permitted start, only the beginning of the current sequence is tried: "efg" matches
    // at index 4.
    EXPECT_EQ(bounded("abcdefg", "efgx", 15, 1), (SequenceMatch{4, 0, 3}));
    EXPECT_FALSE(bounded("abcdefg", "ab", 3, 20)); // only the last three of previous are searched
}

TEST(SequenceMatcherTest, AlignmentOfAnEmptySideIsEmpty) {
    // The string view is a temporary that lives until the end of the full expression, long enough
    // for the span over it.
    EXPECT_TRUE(
        SequenceMatcher::findLongestCommonSubsequence(std::span<const char>(), std::span(std::string_view("a")), same)
            .empty());
}

} // namespace
} // namespace norvox
