/*
 * Checks three static helpers on their own: splitting a phoneme string into Unicode scalars,
 * recognising emoji, and ordering overrides by word index.
 */
#include "Norvox/TTS/Frontend/SSMLProcessor.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

TEST(SSMLProcessor, SplitsPhonemesIntoScalars) {
    EXPECT_TRUE(SSMLProcessor::scalarTokens("").empty());
    // A letter with a combining mark is two scalars; a scalar beyond the first plane is one.
    EXPECT_EQ(SSMLProcessor::scalarTokens("e\u0301\U0001D11E\u0259"),
              (std::vector<std::string>{"e", "\u0301", "\U0001D11E", "\u0259"}));
}

TEST(SSMLProcessor, EmojiTest) {
    for (const char* yes :
         {"\U0001F600", "#", "*", "0", "9", "\u00A9", "\u00AE", "#\uFE0F\u20E3", "\U0001F44D\U0001F3FD"})
        EXPECT_TRUE(SSMLProcessor::isEmoji(yes)) << yes;
    for (const char* no : {"a", "-", " ", "", "\u00E9"})
        EXPECT_FALSE(SSMLProcessor::isEmoji(no)) << no;
}

// Word 3 appears twice; "first" has to stay ahead of "second", so the order among equal indices is
// part of the contract.
TEST(SSMLProcessor, SortsOverridesStablyByWord) {
    std::vector<TtsPhoneticOverride> overrides{{3, {}, "first"}, {1, {}, "b"}, {3, {}, "second"}, {0, {}, "a"}};
    SSMLProcessor::sortOverrides(overrides);
    std::vector<std::string> order;
    order.reserve(overrides.size());
    for (const auto& item : overrides)
        order.push_back(std::to_string(item.wordIndex) + item.raw);
    EXPECT_EQ(order, (std::vector<std::string>{"0a", "1b", "3first", "3second"}));

    // Sorting an empty list is allowed and leaves it empty.
    std::vector<TtsPhoneticOverride> none;
    SSMLProcessor::sortOverrides(none);
    EXPECT_TRUE(none.empty());
}

} // namespace
} // namespace norvox
