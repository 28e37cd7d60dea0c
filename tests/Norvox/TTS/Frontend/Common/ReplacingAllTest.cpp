/*
 * Checks that a text replacement scans once from left to right and leaves the text alone when
 * nothing matches.
 */
#include "Norvox/TTS/Frontend/Common/ReplacingAll.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReplacingAll, ReplacesLeftToRightAndNeverLoops) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        std::string expected;
    };
    // Matches do not overlap: "aaaa" holds "aa" at 0 and 2, so the result is "bb".
    const Case cases[] = {
        {"a-b-c", "-", "+", "a+b+c"}, {"aaa", "a", "aa", "aaaaaa"}, // a replacement is never searched again
        {"aaaa", "aa", "b", "bb"},    {"abc", "", "x", "abc"},      // an empty search text matches nowhere
        {"", "a", "b", ""},           {"abc", "abcd", "x", "abc"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(norvox::replacingAll(row.text, row.from, row.to), row.expected) << row.text << " / " << row.from;
}

} // namespace
