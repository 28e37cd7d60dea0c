#include "platform/naturallanguage/Words.hpp"

#include "platform/core/Unicode.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace words = platform::naturallanguage::words;

namespace {

// The words of a text as a walk from its start finds them: maximal runs of letters, digits and
// apostrophes, as byte ranges.
std::vector<std::pair<std::size_t, std::size_t>> forwardWords(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    bool inWord = false;
    for (std::size_t offset = 0; offset < text.size();) {
        const auto start = offset;
        const auto c = platform::unicode::nextCodePoint(text, offset);
        const bool wordCharacter = platform::unicode::isLetter(c) || (c >= U'0' && c <= U'9') || c == U'\'';
        if (wordCharacter && !inWord) runs.emplace_back(start, offset);
        if (wordCharacter) runs.back().second = offset;
        inWord = wordCharacter;
    }
    return runs;
}

// Every text of up to five pieces: letters (one of two bytes), digits, a space, an apostrophe, a
// full stop, a stray continuation byte and a sequence cut short.
std::vector<std::string> shortTexts() {
    const std::vector<std::string> pieces{"a", "B", "\xC3\x89", "1", " ", "'", ".", "\x80", "\xE2\x82"};
    std::vector<std::string> texts{""};
    for (std::size_t begin = 0, length = 0; length < 5; ++length) {
        const auto end = texts.size();
        for (auto i = begin; i < end; ++i)
            for (const auto& piece : pieces)
                texts.push_back(texts[i] + piece);
        begin = end;
    }
    return texts;
}

} // namespace

TEST(Words, AgreeWithTheWordsOfAWalkFromTheStart) {
    for (const auto& text : shortTexts()) {
        const auto runs = forwardWords(text);
        for (std::size_t offset = 0; offset <= text.size() + 1; ++offset) {
            std::string_view startingHere;
            std::string before;
            for (const auto& [start, end] : runs) {
                if (start == offset) startingHere = std::string_view(text).substr(start, end - start);
                if (end <= offset) before = platform::unicode::lowercased(text.substr(start, end - start));
            }
            const auto where = testing::PrintToString(text) + " at " + std::to_string(offset);
            EXPECT_EQ(words::wordAt(text, offset), startingHere) << where;
            EXPECT_EQ(words::previousWordLowercased(text, offset), before) << where;
        }
    }
}

TEST(Words, TheWordBeforeSkipsTheWordThroughTheOffset) {
    EXPECT_EQ(words::previousWordLowercased("Add a dash", 6), "a");
    EXPECT_EQ(words::previousWordLowercased("Add a dash", 8), "a"); // inside "dash"
    EXPECT_EQ(words::previousWordLowercased("Add a dash", 5), "a"); // right after "a"
    EXPECT_EQ(words::previousWordLowercased("Add a dash", 99), "dash");
    EXPECT_EQ(words::previousWordLowercased("\xC3\x89t\xC3\xA9 dash", 7), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(words::previousWordLowercased("dash", 0), "");
}
