/*
 * Checks the Unicode text helpers with small tables of literal strings and code points.
 * Segmentation is tested at two levels, grapheme clusters and code points, with positions given as
 * UTF-8 byte offsets, so a wrong split shows up as a wrong number. Invalid UTF-8 appears in many
 * tests, where a bad byte counts as one unit and decodes to U+FFFD. Other tests compare related
 * functions with each other: the backward walk with the forward one, and repeated grapheme calls
 * on several threads with a result taken beforehand.
 */
#include "platform/core/Unicode.hpp"
#include "platform/core/WholeNumberValue.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace platform::unicode;

TEST(Unicode, GraphemesCountUserPerceivedCharacters) {
    struct Case {
        const char* text;
        std::size_t count;
    };
    // The thumb and its skin tone join into one cluster, so with the exclamation mark the count is
    // 2. CR LF is likewise one cluster, while the six Cyrillic letters count as 6 although they
    // take twelve bytes.
    for (auto [text, count] : {Case{"", 0}, Case{"abc", 3}, Case{"e\u0301", 1}, Case{"\U0001F44D\U0001F3FD!", 2},
                               Case{"Привет", 6}, Case{"\r\n", 1}}) {
        EXPECT_EQ(graphemeCount(text), count) << text;
    }
    // The length is in clusters, not bytes: two clusters here are e, its two-byte accent and t,
    // four bytes in all.
    EXPECT_EQ(graphemePrefix("e\u0301tude", 2), "e\u0301t");
    // A length past the end gives the whole text.
    EXPECT_EQ(graphemePrefix("ab", 5), "ab");
    EXPECT_EQ(graphemePrefix("ab", 0), "");
}

TEST(Unicode, GraphemeBoundariesAreByteOffsets) {
    using Offsets = std::vector<std::size_t>;
    // The offsets include both the start and the end, so n clusters give n + 1 entries. In an
    // empty text the two coincide and a single 0 remains.
    EXPECT_EQ(graphemeBoundaries(""), Offsets{0});
    EXPECT_EQ(graphemeBoundaries("ab"), (Offsets{0, 1, 2}));
    // e + combining acute is one character of three bytes; the thumb with its skin tone one of eight.
    EXPECT_EQ(graphemeBoundaries("e\u0301!"), (Offsets{0, 3, 4}));
    EXPECT_EQ(graphemeBoundaries("\U0001F44D\U0001F3FD."), (Offsets{0, 8, 9}));
    // CR LF ends at 2, and the Cyrillic letter takes two more bytes, which puts the end at 4.
    EXPECT_EQ(graphemeBoundaries("\r\nж"), (Offsets{0, 2, 4}));
    // A bad byte is a character of its own and the offsets stay in bytes.
    EXPECT_EQ(graphemeBoundaries("a\xFF"
                                 "b"),
              (Offsets{0, 1, 2, 3}));
}

TEST(Unicode, CaseTrimAndValidation) {
    // Upper-casing can change the number of letters: one ß becomes two.
    EXPECT_EQ(uppercased("straße ёж"), "STRASSE ЁЖ");
    // The optional second argument picks the language; under Turkish rules a small i becomes the
    // dotted capital U+0130.
    EXPECT_EQ(uppercased("i", "tr"), "\u0130");
    EXPECT_EQ(lowercased("ÀB"), "àb");
    // The no-break space and the em space at the ends are stripped along with the ASCII blanks,
    // and the space between the words stays.
    EXPECT_EQ(trimmed("\u00a0\t hello world \n\u2003"), "hello world");
    EXPECT_EQ(trimmed(" \n "), "");
    EXPECT_TRUE(isValidUtf8("héllo"));
    // A two-byte lead with nothing after it is incomplete, hence invalid.
    EXPECT_FALSE(isValidUtf8("\xC3"));
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80")); // encoded surrogate
    // The bad byte is replaced and its neighbours survive. The literal is split because b is a hex
    // digit and would otherwise be read as part of the \x escape.
    EXPECT_EQ(sanitizeUtf8("a\xFF"
                           "b"),
              "a\uFFFD"
              "b");
}

TEST(Unicode, CodePointsCountSliceAndClassify) {
    // The four characters take 1, 2, 3 and 4 bytes, so each UTF-8 length is met once.
    EXPECT_EQ(codePointCount("añ€😀"), 4u);
    EXPECT_EQ(codePoints("a\xFF"), (std::vector<char32_t>{U'a', 0xFFFD}));
    EXPECT_EQ(fromCodePoints({U'П', U'😀'}), "П😀");
    // The slice runs from the first index up to but not including the second, counted in code
    // points: 2 and 3 of the word.
    EXPECT_EQ(codePointSlice("Привет", 2, 4), "ив");
    // An end past the text is cut back to its length, and a start past it, as in the next case,
    // gives an empty slice.
    EXPECT_EQ(codePointSlice("abc", 1, 99), "bc");
    EXPECT_EQ(codePointSlice("abc", 5, 9), "");
    EXPECT_TRUE(isLowercaseLetter(U'a'));
    EXPECT_TRUE(isLowercaseLetter(U'ж'));
    EXPECT_TRUE(isLowercaseLetter(U'ß'));
    EXPECT_FALSE(isLowercaseLetter(U'A'));
    EXPECT_FALSE(isLowercaseLetter(U'7'));
    // Hiragana has no case, so this is a letter but not a lower-case one.
    EXPECT_FALSE(isLowercaseLetter(U'の'));
    EXPECT_TRUE(isLetter(U'の'));
    EXPECT_TRUE(isLetter(U'Ж'));
    EXPECT_FALSE(isLetter(U'2'));
    EXPECT_FALSE(isLetter(U'_'));
}

TEST(Unicode, WalksCodePointsAndSpotsSpaceSeparators) {
    // The bytes are the letter a, three for U+2581, one that can never occur in UTF-8, and four
    // for U+1F600.
    const std::string text = "a\xE2\x96\x81\xFF\xF0\x9F\x98\x80";
    std::vector<char32_t> walked;
    // The loop has no step of its own: nextCodePoint moves the offset past what it read. It must
    // advance on a bad byte too, or the loop would not end.
    for (std::size_t offset = 0; offset < text.size();)
        walked.push_back(nextCodePoint(text, offset));
    EXPECT_EQ(walked, (std::vector<char32_t>{U'a', 0x2581, 0xFFFD, 0x1F600}));
    // Space separators are narrower than white space: tab and line feed, tested below, are control
    // characters and do not belong.
    for (char32_t space : {U' ', char32_t{0xA0}, char32_t{0x2009}, char32_t{0x3000}})
        EXPECT_TRUE(isSpaceSeparator(space));
    for (char32_t other : {U'\t', U'\n', U'a', char32_t{0x2581}})
        EXPECT_FALSE(isSpaceSeparator(other));
}

// Every byte string of up to four bytes drawn from ASCII, lead, continuation and invalid bytes.
std::vector<std::string> shortByteStrings() {
    // These 14 bytes give 1 + 14 + 196 + 2744 + 38416 = 41371 strings, the empty one included.
    const std::string bytes = "a \x80\xBF\xC3\xA9\xE0\xE2\x82\xAC\xED\xF0\x9F\xFF";
    std::vector<std::string> strings{""};
    // The strings from begin to end are those of the current length. The first round extends the
    // empty string at index 0, the second the 14 strings at indices 1 to 14, and so on.
    for (std::size_t begin = 0, length = 0; length < 4; ++length) {
        // The end is fixed before the inner loop because that loop appends to the same vector.
        // Indices are used since push_back may reallocate and leave iterators dangling.
        const auto end = strings.size();
        for (auto i = begin; i < end; ++i)
            for (char byte : bytes)
                strings.push_back(strings[i] + byte);
        begin = end;
    }
    return strings;
}

TEST(Unicode, WalkingBackMeetsTheCodePointsOfAForwardWalk) {
    for (const auto& text : shortByteStrings()) {
        // The start and the code point that a walk from the start gives each byte.
        std::vector<std::size_t> startOf(text.size());
        std::vector<char32_t> codePointOf(text.size());
        for (std::size_t offset = 0; offset < text.size();) {
            const auto start = offset;
            const auto codePoint = nextCodePoint(text, offset);
            // Each byte of a code point gets the same start and value, so the check below can look
            // up an offset that falls inside a sequence as well as one at its end.
            for (auto i = start; i < offset; ++i) {
                startOf[i] = start;
                codePointOf[i] = codePoint;
            }
        }
        // Offsets begin at 1 because nothing lies before 0. The byte just before the offset picks
        // the expected answer: for the bytes C3 A9, offsets 1 and 2 both expect start 0 and
        // U+00E9.
        for (std::size_t offset = 1; offset <= text.size(); ++offset) {
            // A copy is passed since previousCodePoint moves the offset it is given.
            auto back = offset;
            const auto codePoint = previousCodePoint(text, back);
            EXPECT_EQ(back, startOf[offset - 1]) << testing::PrintToString(text) << " at " << offset;
            EXPECT_EQ(codePoint, codePointOf[offset - 1]) << testing::PrintToString(text) << " at " << offset;
        }
    }
}

TEST(Unicode, TellsPunctuationFromSymbols) {
    // Punctuation is general category P only; the dollar, plus and U+2581 are symbols.
    for (char32_t mark : {U'.', U',', U'\'', U'-', U'_', char32_t{0x2019}, char32_t{0x00BF}, char32_t{0x3002}})
        EXPECT_TRUE(isPunctuation(mark)) << static_cast<std::uint32_t>(mark);
    for (char32_t symbol : {U'$', U'+', U'^', char32_t{0x2581}, char32_t{0x20AC}}) {
        // The cast makes a failure message print the code point as a number.
        EXPECT_TRUE(isSymbol(symbol)) << static_cast<std::uint32_t>(symbol);
        EXPECT_FALSE(isPunctuation(symbol)) << static_cast<std::uint32_t>(symbol);
    }
    // Letters, digits and blanks belong to neither class, so the two do not split all characters
    // between them.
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
    // U+20E3 is the combining keycap itself, which lacks the property although the bases it
    // encloses carry it.
    for (char32_t other : {U'a', U'-', U' ', char32_t{0x20E3}})
        EXPECT_FALSE(hasEmojiProperty(other)) << static_cast<std::uint32_t>(other);
}

TEST(Unicode, NormalFormsAndDiacriticFolding) {
    const std::string composed = "\xC3\xA9";    // é
    const std::string decomposed = "e\xCC\x81"; // e + combining acute
    EXPECT_EQ(nfc(decomposed), composed);
    // Decomposition and composition are inverse here, so the two spellings compare as canonically
    // equal below while their bytes differ.
    EXPECT_EQ(nfd(composed), decomposed);
    EXPECT_TRUE(canonicallyEqual(composed, decomposed));
    EXPECT_FALSE(canonicallyEqual("e", composed));
    // Compatibility forms: full-width letters, the no-break space, the fi ligature.
    EXPECT_EQ(nfkc("\xEF\xBC\xA1\xEF\xBD\x82"), "Ab");
    EXPECT_EQ(nfkc("a\xC2\xA0"
                   "b"),
              "a b");
    EXPECT_EQ(nfkc("\xEF\xAC\x81"), "fi");
    // NFKD decomposes both ways and composes nothing back: the ligature of "ﬁé".
    EXPECT_EQ(nfkd("\xEF\xAC\x81" + composed), "fi" + decomposed);
    // Folding drops non-spacing marks only: the ring of Å, the acute of é; ø has none to drop.
    EXPECT_EQ(foldingDiacritics("Ångström café"), "Angstrom cafe");
    EXPECT_EQ(foldingDiacritics("øre"), "øre");
    EXPECT_EQ(foldingDiacritics("plain"), "plain");
}

TEST(Unicode, SplitsGraphemeClusters) {
    // The last eight bytes before the exclamation mark are two regional indicators, which pair up
    // into a single flag.
    EXPECT_EQ(graphemeClusters("ae\xCC\x81\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!"),
              (std::vector<std::string>{"a", "e\xCC\x81", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "!"}));
    EXPECT_EQ(graphemeClusters("\r\n"), (std::vector<std::string>{"\r\n"}));
    EXPECT_TRUE(graphemeClusters("").empty());
}

// Each thread reuses one break iterator: calls in turn on long and short texts, through both the
// UTF-16 and the UTF-8 walk, and on several threads at once, must each see only their own text.
TEST(Unicode, GraphemeCallsInTurnAndOnSeveralThreadsSeeOnlyTheirOwnText) {
    const std::string longText = "e\u0301tude \U0001F44D\U0001F3FD \r\n\u5929\u5B89\u95E8";
    // The reference is taken on this thread before the others start, so the threads only read it.
    const auto longClusters = graphemeClusters(longText);
    const auto check = [&] {
        // Long and short texts alternate so that state left over from one call would spoil the
        // result of the next.
        for (int round = 0; round < 200; ++round) {
            EXPECT_EQ(graphemeClusters(longText), longClusters);
            EXPECT_EQ(graphemeRanges("ab").size(), 2u);
            EXPECT_EQ(graphemeClusters("e\u0301"), std::vector<std::string>{"e\u0301"});
            EXPECT_EQ(graphemeCount(longText), longClusters.size());
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(check);
    // This thread joins in, which makes five callers at once.
    check();
    for (auto& thread : threads)
        thread.join();
    // Counted by hand, so the reference itself is checked: five letters, a space, the thumb, a
    // space, CR LF and three Chinese characters.
    EXPECT_EQ(longClusters.size(), 12u);
}

TEST(Unicode, CharacterClasses) {
    // The flags are independent of each other. U+2162 is a number, alphabetic and has a numeric
    // type, yet is no decimal digit; U+4E09 has a numeric type although its category is letter.
    struct Case {
        char32_t codePoint;
        bool control, format, whiteSpace, mark, number, digit, alphabetic, numericType, math, currency;
    };
    for (const auto& c : std::vector<Case>{
             //               Cc     Cf     WS     M      N      Nd     Alpha  NumT   Sm     Sc
             {U'\t', /**/ true, false, true, false, false, false, false, false, false, false},
             {0x200B, /**/ false, true, false, false, false, false, false, false, false, false}, // zero width space
             {0x00A0, /**/ false, false, true, false, false, false, false, false, false, false},
             {0x2028, /**/ false, false, true, false, false, false, false, false, false, false},
             {0x0301, /**/ false, false, false, true, false, false, false, false, false, false},
             {0x0903, /**/ false, false, false, true, false, false, true, false, false,
              false}, // Devanagari visarga (Mc)
             {U'7', /**/ false, false, false, false, true, true, false, true, false, false},
             {0x0663, /**/ false, false, false, false, true, true, false, true, false, false},  // Arabic-Indic three
             {0x00BD, /**/ false, false, false, false, true, false, false, true, false, false}, // one half
             {0x2162, /**/ false, false, false, false, true, false, true, true, false, false},  // Roman numeral three
             {0x4E09, /**/ false, false, false, false, false, false, true, true, false, false}, // CJK three
             {U'a', /**/ false, false, false, false, false, false, true, false, false, false},
             {U'+', /**/ false, false, false, false, false, false, false, false, true, false},
             {U'$', /**/ false, false, false, false, false, false, false, false, false, true},
             {0x20AC, /**/ false, false, false, false, false, false, false, false, false, true},
             {U'-', /**/ false, false, false, false, false, false, false, false, false, false},
         }) {
        // The trace names the code point in a failure, since the ten checks below share their
        // source lines between all rows.
        SCOPED_TRACE(static_cast<std::uint32_t>(c.codePoint));
        EXPECT_EQ(isControl(c.codePoint), c.control);
        EXPECT_EQ(isFormat(c.codePoint), c.format);
        EXPECT_EQ(isWhiteSpace(c.codePoint), c.whiteSpace);
        EXPECT_EQ(isMark(c.codePoint), c.mark);
        EXPECT_EQ(isNumber(c.codePoint), c.number);
        EXPECT_EQ(isDecimalDigit(c.codePoint), c.digit);
        EXPECT_EQ(isAlphabetic(c.codePoint), c.alphabetic);
        EXPECT_EQ(hasNumericType(c.codePoint), c.numericType);
        EXPECT_EQ(isMathSymbol(c.codePoint), c.math);
        EXPECT_EQ(isCurrencySymbol(c.codePoint), c.currency);
    }
}

TEST(Unicode, WholeNumberValuesOfAnyNumericCharacter) {
    using platform::unicode::wholeNumberValue;
    // One half has a numeric value but not a whole one, so it gives no value, just as a letter or
    // a hyphen does.
    for (const auto& [codePoint, value] : std::vector<std::pair<char32_t, std::optional<std::int64_t>>>{
             {U'7', 7},
             {0x0663, 3},     // Arabic-Indic three
             {0x00B2, 2},     // superscript two
             {0x2460, 1},     // circled one
             {0x2469, 10},    // circled ten
             {0x2162, 3},     // Roman numeral three
             {0x4E07, 10000}, // CJK ten thousand
             {0x00BD, std::nullopt},
             {U'a', std::nullopt},
             {U'-', std::nullopt},
         }) {
        EXPECT_EQ(wholeNumberValue(codePoint), value) << static_cast<std::uint32_t>(codePoint);
    }
}

TEST(Unicode, CharactersAndCodePointsAsByteRanges) {
    using platform::ByteRange;
    struct Case {
        std::string text;
        std::vector<ByteRange> graphemes, codePoints;
    };
    // Ranges are half-open and in bytes. CR LF shows the two levels apart: one grapheme {0, 2},
    // but two code points {0, 1} and {1, 2}.
    for (const auto& c : std::vector<Case>{
             {"", {}, {}},
             {"e\xCC\x81x", {{0, 3}, {3, 4}}, {{0, 1}, {1, 3}, {3, 4}}},
             {"\r\n", {{0, 2}}, {{0, 1}, {1, 2}}},
             {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", {{0, 8}}, {{0, 4}, {4, 8}}}, // a flag: two regional indicators
             {"a\xFF"
              "b",
              {{0, 1}, {1, 2}, {2, 3}},
              {{0, 1}, {1, 2}, {2, 3}}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(graphemeRanges(c.text), c.graphemes);
        EXPECT_EQ(codePointRanges(c.text), c.codePoints);
    }
}

TEST(Unicode, TrimsOnlyWhatThePredicateStrips) {
    struct Case {
        std::string text;
        // A plain function pointer, so the classifiers can be put in the table directly.
        bool (*strip)(char32_t);
        std::string expected;
    };
    // Stripping stops at the first code point from either end that the predicate refuses, so the
    // blank in "a b" stays.
    for (const auto& c : std::vector<Case>{
             {" \t\u00A0a b\u3000\t", isSpaceOrTab, "a b"},
             {"\n a \n", isSpaceOrTab, "\n a \n"}, // line breaks are not blanks of a line
             {"\n a \u2029", isWhiteSpace, "a"},
             {" \t ", isSpaceOrTab, ""},
             {"", isWhiteSpace, ""},
             {" a\x80", isSpaceOrTab, "a\x80"}, // an invalid byte at the end is kept
             {"\xE2\x80\x83x\xE2\x80\x83", isSpaceOrTab, "x"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trimming(c.text, c.strip), c.expected);
    }
}

TEST(Unicode, DiacriticAndEmojiProperties) {
    struct Case {
        // U+00B4 stands on its own and is no combining mark, yet it counts as a diacritic; the
        // property is not the same as being a mark.
        char32_t codePoint;
        bool diacritic, emoji, emojiPresentation;
    };
    for (const auto& c : std::vector<Case>{
             {0x0301, true, false, false}, // combining acute accent
             {0x00B4, true, false, false}, // spacing acute accent
             {0x02C7, true, false, false}, // caron
             {U'a', false, false, false},  //
             {U'#', false, true, false},   // an emoji only with a keycap or selector
             {0x00A9, false, true, false}, // copyright sign
             {0x231A, false, true, true},  // watch
             {0x1F600, false, true, true}, // grinning face
             {0x1F3FD, false, true, true}, // skin-tone modifier
         }) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.codePoint));
        EXPECT_EQ(isDiacritic(c.codePoint), c.diacritic);
        EXPECT_EQ(isEmoji(c.codePoint), c.emoji);
        EXPECT_EQ(isEmojiPresentation(c.codePoint), c.emojiPresentation);
    }
}

TEST(Unicode, LowerCasingMapsEveryByteBackToTheOriginal) {
    struct Case {
        const char* text;
        const char* lowered;
        // One entry for each byte of the lowered text plus a last one for the end of the original.
        // For U+0130 and x, the three bytes of the lowered pair all point to 0, x points to 2, and
        // the end is 3.
        std::vector<std::size_t> offsets;
    };
    // "İ" (2 bytes) lowers to "i" + U+0307 (3 bytes); "ẞ" (3 bytes) to "ß" (2 bytes).
    for (const auto& [text, lowered, offsets] :
         {Case{"", "", {0}}, Case{"AbC", "abc", {0, 1, 2, 3}}, Case{"\u0130x", "i\u0307x", {0, 0, 0, 2, 3}},
          Case{"a\u1E9EB", "a\u00DFb", {0, 1, 1, 4, 5}}, Case{"\u00C9t\u00C9", "\u00E9t\u00E9", {0, 0, 2, 3, 3, 5}}}) {
        const auto mapping = lowercasedWithOffsets(text);
        EXPECT_EQ(mapping.text, lowered) << text;
        EXPECT_EQ(mapping.originalOffsets, offsets) << text;
    }
    // The mapping keeps the context of full lower-casing: a final sigma stays final.
    EXPECT_EQ(lowercasedWithOffsets("\u03A3\u0391\u03A3").text, lowercased("\u03A3\u0391\u03A3"));
}

TEST(Unicode, WhiteSpaceAndUppercaseProperties) {
    for (char32_t space : {U' ', U'\t', U'\n', U'\r', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
                           char32_t{0x2028}, char32_t{0x202F}, char32_t{0x3000}})
        EXPECT_TRUE(isWhiteSpace(space)) << static_cast<std::uint32_t>(space);
    // The zero width space is a format character and U+2581 a symbol, so neither is white space
    // whatever its name or look suggests.
    for (char32_t other : {U'a', U'_', char32_t{0x200B}, char32_t{0x2581}})
        EXPECT_FALSE(isWhiteSpace(other));
    // U+24B6 is a circled letter: a symbol by category, but upper-case by property.
    for (char32_t upper : {U'A', U'Ж', char32_t{0x0130}, char32_t{0x24B6}})
        EXPECT_TRUE(isUppercase(upper));
    for (char32_t other : {U'a', U'7', U'ß', U'の'})
        EXPECT_FALSE(isUppercase(other));
}
