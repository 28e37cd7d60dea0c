#include "platform/core/Unicode.hpp"

#include <cstdint>
#include <gtest/gtest.h>

using namespace platform::unicode;

TEST(Unicode, GraphemesCountUserPerceivedCharacters) {
    struct Case {
        const char* text;
        std::size_t count;
    };
    for (auto [text, count] : {Case{"", 0}, Case{"abc", 3}, Case{"e\u0301", 1}, Case{"\U0001F44D\U0001F3FD!", 2},
                               Case{"Привет", 6}, Case{"\r\n", 1}}) {
        EXPECT_EQ(graphemeCount(text), count) << text;
    }
    EXPECT_EQ(graphemePrefix("e\u0301tude", 2), "e\u0301t");
    EXPECT_EQ(graphemePrefix("ab", 5), "ab");
    EXPECT_EQ(graphemePrefix("ab", 0), "");
}

TEST(Unicode, GraphemeBoundariesAreByteOffsets) {
    using Offsets = std::vector<std::size_t>;
    EXPECT_EQ(graphemeBoundaries(""), Offsets{0});
    EXPECT_EQ(graphemeBoundaries("ab"), (Offsets{0, 1, 2}));
    // e + combining acute is one character of three bytes; the thumb with its skin tone one of eight.
    EXPECT_EQ(graphemeBoundaries("e\u0301!"), (Offsets{0, 3, 4}));
    EXPECT_EQ(graphemeBoundaries("\U0001F44D\U0001F3FD."), (Offsets{0, 8, 9}));
    EXPECT_EQ(graphemeBoundaries("\r\nж"), (Offsets{0, 2, 4}));
    // A bad byte is a character of its own and the offsets stay in bytes.
    EXPECT_EQ(graphemeBoundaries("a\xFF"
                                 "b"),
              (Offsets{0, 1, 2, 3}));
}

TEST(Unicode, CaseTrimAndValidation) {
    EXPECT_EQ(uppercased("straße ёж"), "STRASSE ЁЖ");
    EXPECT_EQ(uppercased("i", "tr"), "\u0130");
    EXPECT_EQ(lowercased("ÀB"), "àb");
    EXPECT_EQ(trimmed("\u00a0\t hello world \n\u2003"), "hello world");
    EXPECT_EQ(trimmed(" \n "), "");
    EXPECT_TRUE(isValidUtf8("héllo"));
    EXPECT_FALSE(isValidUtf8("\xC3"));
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80")); // encoded surrogate
    EXPECT_EQ(sanitizeUtf8("a\xFF"
                           "b"),
              "a\uFFFD"
              "b");
}

TEST(Unicode, CodePointsCountSliceAndClassify) {
    EXPECT_EQ(codePointCount("añ€😀"), 4u);
    EXPECT_EQ(codePoints("a\xFF"), (std::vector<char32_t>{U'a', 0xFFFD}));
    EXPECT_EQ(fromCodePoints({U'П', U'😀'}), "П😀");
    EXPECT_EQ(codePointSlice("Привет", 2, 4), "ив");
    EXPECT_EQ(codePointSlice("abc", 1, 99), "bc");
    EXPECT_EQ(codePointSlice("abc", 5, 9), "");
    EXPECT_TRUE(isLowercaseLetter(U'a'));
    EXPECT_TRUE(isLowercaseLetter(U'ж'));
    EXPECT_TRUE(isLowercaseLetter(U'ß'));
    EXPECT_FALSE(isLowercaseLetter(U'A'));
    EXPECT_FALSE(isLowercaseLetter(U'7'));
    EXPECT_FALSE(isLowercaseLetter(U'の'));
    EXPECT_TRUE(isLetter(U'の'));
    EXPECT_TRUE(isLetter(U'Ж'));
    EXPECT_FALSE(isLetter(U'2'));
    EXPECT_FALSE(isLetter(U'_'));
}

TEST(Unicode, WalksCodePointsAndSpotsSpaceSeparators) {
    const std::string text = "a\xE2\x96\x81\xFF\xF0\x9F\x98\x80";
    std::vector<char32_t> walked;
    for (std::size_t offset = 0; offset < text.size();) walked.push_back(nextCodePoint(text, offset));
    EXPECT_EQ(walked, (std::vector<char32_t>{U'a', 0x2581, 0xFFFD, 0x1F600}));
    for (char32_t space : {U' ', char32_t{0xA0}, char32_t{0x2009}, char32_t{0x3000}}) EXPECT_TRUE(isSpaceSeparator(space));
    for (char32_t other : {U'\t', U'\n', U'a', char32_t{0x2581}}) EXPECT_FALSE(isSpaceSeparator(other));
}

TEST(Unicode, TellsPunctuationFromSymbols) {
    // Punctuation is general category P only; the dollar, plus and U+2581 are symbols.
    for (char32_t mark : {U'.', U',', U'\'', U'-', U'_', char32_t{0x2019}, char32_t{0x00BF}, char32_t{0x3002}})
        EXPECT_TRUE(isPunctuation(mark)) << static_cast<std::uint32_t>(mark);
    for (char32_t symbol : {U'$', U'+', U'^', char32_t{0x2581}, char32_t{0x20AC}}) {
        EXPECT_TRUE(isSymbol(symbol)) << static_cast<std::uint32_t>(symbol);
        EXPECT_FALSE(isPunctuation(symbol)) << static_cast<std::uint32_t>(symbol);
    }
    for (char32_t other : {U'a', U'7', U' ', U'\t'}) {
        EXPECT_FALSE(isPunctuation(other));
        EXPECT_FALSE(isSymbol(other));
    }
}

TEST(Unicode, EmojiProperties) {
    // The keycap bases and the two signs carry Emoji but are not shown as emoji by default.
    for (char32_t base : {U'#', U'*', U'0', U'9', char32_t{0xA9}, char32_t{0xAE}}) {
        EXPECT_TRUE(hasEmojiProperty(base)) << static_cast<std::uint32_t>(base);
        EXPECT_FALSE(hasEmojiPresentation(base)) << static_cast<std::uint32_t>(base);
    }
    EXPECT_TRUE(hasEmojiProperty(0x1F600));
    EXPECT_TRUE(hasEmojiPresentation(0x1F600));
    for (char32_t other : {U'a', U'-', U' ', char32_t{0x20E3}})
        EXPECT_FALSE(hasEmojiProperty(other)) << static_cast<std::uint32_t>(other);
}
