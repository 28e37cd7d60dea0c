/*
 * Checks a regular expression wrapper that takes UTF-8 text and reports matches as byte ranges of
 * it. The tests cover groups, Unicode matching, start offsets, line anchors, empty matches,
 * invalid bytes and patterns that do not compile. The last one shares a single compiled pattern
 * between threads, which works only if a search leaves no state in it.
 */
#include "platform/core/Regex.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using platform::ByteRange;
using platform::Regex;

namespace {

std::vector<std::string> matchedTexts(const Regex& regex, std::string_view text, std::size_t group = 0) {
    std::vector<std::string> texts;
    for (const auto& match : regex.allMatches(text)) {
        const auto range = match.group(group);
        texts.push_back(range ? std::string(range->of(text)) : "<none>");
    }
    return texts;
}

} // namespace

TEST(Regex, GroupsAreByteRangesOfTheSearchedText) {
    const Regex regex("(\\d+)(%)?");
    const std::string text = "h\xC3\xA9llo 12 w\xC3\xB6rld 345%";
    const auto matches = regex.allMatches(text);
    ASSERT_EQ(matches.size(), 2u);
    // The accented letter takes two bytes, so "12" starts at byte 7, although it is character 6.
    EXPECT_EQ(matches[0].range(), (ByteRange{7, 9}));
    EXPECT_EQ(matches[0].groupCount(), 2u);
    EXPECT_EQ(matches[0].group(2), std::nullopt); // the optional group took no part
    EXPECT_EQ(matches[1].group(1)->of(text), "345");
    EXPECT_EQ(matches[1].group(2)->of(text), "%");
    EXPECT_EQ(matches[1].group(3), std::nullopt); // no such group
}

TEST(Regex, IcuSyntaxCaseFoldingAndStartOffsets) {
    EXPECT_EQ(matchedTexts(Regex("\\p{L}+(?=!)"), "oh été! non"), (std::vector<std::string>{"été"}));
    EXPECT_EQ(matchedTexts(Regex("\\d+"), "1 \xD9\xA3 x"), (std::vector<std::string>{"1", "\xD9\xA3"})); // ٣ is \d
    EXPECT_EQ(matchedTexts(Regex("straße"), "STRASSE Straße straße"), (std::vector<std::string>{"straße"}));
    // Case folding turns the sharp s into "ss", so the match may differ in length from the
    // pattern: six letters match the seven of "STRASSE".
    EXPECT_EQ(matchedTexts(Regex("straße", {.caseInsensitive = true}), "STRASSE STRAẞE"),
              (std::vector<std::string>{"STRASSE", "STRAẞE"}));
    const Regex digits("\\d+");
    // The search starts inside "12" and finds just the "2". Ranges still count from the start of
    // the text, not from the offset.
    EXPECT_EQ(digits.firstMatch("12 34", 1)->range(), (ByteRange{1, 2}));
    EXPECT_EQ(digits.firstMatch("12 34", 3)->range(), (ByteRange{3, 5}));
    // A start beyond the end means no match rather than an error.
    EXPECT_EQ(digits.firstMatch("12 34", 99), std::nullopt);
    EXPECT_EQ(digits.firstMatch("none"), std::nullopt);
}

TEST(Regex, MultilineAnchorsMatchAtEveryLine) {
    EXPECT_EQ(matchedTexts(Regex("^\\w+"), "one\ntwo"), (std::vector<std::string>{"one"}));
    EXPECT_EQ(matchedTexts(Regex("^\\w+", {.multiline = true}), "one\ntwo"), (std::vector<std::string>{"one", "two"}));
}

TEST(Regex, EmptyMatchesAndInvalidBytesAdvance) {
    // Empty matches occur at 0, 1 and 2, the end of the text included. The search must step
    // forward after each of them or it would find the same one for ever.
    const auto empty = Regex("x*").allMatches("ab");
    ASSERT_EQ(empty.size(), 3u);
    EXPECT_EQ(empty[2].range(), (ByteRange{2, 2}));
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // escape.
    const std::string text = "a\xFF"
                             "b";
    // The invalid byte matches as U+FFFD but keeps its own width of one byte, not the three that
    // U+FFFD takes in UTF-8, so the "b" after it stays at byte 2.
    EXPECT_EQ(Regex("\\uFFFD").firstMatch(text)->range(), (ByteRange{1, 2}));
    EXPECT_EQ(Regex("b").firstMatch(text)->range(), (ByteRange{2, 3}));
}

TEST(Regex, RefusesAPatternThatDoesNotCompile) {
    try {
        Regex regex("(unclosed");
        FAIL() << "compiled";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("\"(unclosed\""), std::string::npos) << error.what();
    }
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
    static const Regex shared("(\\w+)@(\\w+)");
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock. The elements are read only after the joins.
    std::vector<std::vector<std::string>> results(4);
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            // The text differs by thread, so a result that strayed from another search would show
            // the wrong digit.
            const std::string text = "a" + std::to_string(t) + "@x b@y";
            for (int i = 0; i < 200; ++i)
                results[t] = matchedTexts(shared, text, 1);
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < results.size(); ++t) {
        EXPECT_EQ(results[t], (std::vector<std::string>{"a" + std::to_string(t), "b"}));
    }
}
