/*
 * Checks the reader of Festival dictionary text, which turns lines of nested parentheses into
 * entries of word, part of speech and stressed syllables. The first test covers what is accepted,
 * including loose spacing and blank lines. The second feeds in broken text and compares the whole
 * error message, so both the line number and the first rule broken are fixed.
 */
#include "Norvox/TTS/LuxTTS/ResourceBuilder/FestivalLexiconParser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvox {
namespace {

TEST(FestivalLexiconParserTest, ReadsEntriesAsTheDebianDictionaryWritesThem) {
    // The opening MNCL line and the blank line yield no entry, so six lines give four entries. The
    // last line has no line break, and the one for "Caltech" has spaces between its parts.
    const auto entries = FestivalLexiconParser::parse("MNCL\n"
                                                      "(\"a\" dt (((ax) 0)))\n"
                                                      "\n"
                                                      "(\"aardvark\" nil (((aa r d) 1) ((v aa r k) 2)))\n"
                                                      "( \"Caltech\"  n ( ( (k ae l) 1 ) ((t eh k) 0) ) )  \n"
                                                      "(\"caf\xC3\xA9\" nil (((k ae) 0) ((f ey) 1)))");
    // An ASSERT, because the checks below index up to entry 3.
    ASSERT_EQ(entries.size(), 4U);
    EXPECT_EQ(entries[0], (FestivalLexiconEntry{"a", "dt", {{{"ax"}, 0}}}));
    EXPECT_EQ(entries[1],
              (FestivalLexiconEntry{"aardvark", "nil", {{{"aa", "r", "d"}, 1}, {{"v", "aa", "r", "k"}, 2}}}));
    // The capital letter is kept, so words differing in case stay apart.
    EXPECT_EQ(entries[2].word, "Caltech");
    EXPECT_EQ(entries[2].syllables.size(), 2U);
    EXPECT_EQ(entries[3].word, "caf\xC3\xA9");
    EXPECT_TRUE(FestivalLexiconParser::parse("").empty());
}

TEST(FestivalLexiconParserTest, AMalformedLineIsRefusedWithItsNumber) {
    // The first row shows that MNCL is accepted as a header on the first line but not after an
    // entry. The last two rows differ by one parenthesis: once the list of syllables is closed,
    // the entry's own ")" is missing, while with the list still open the parser looks for another
    // syllable's "(".
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"(\"a\" dt (((ax) 0)))\nMNCL", "line 2: expected '('"},
        {"\"a\" dt (((ax) 0)))", "line 1: expected '('"},
        {"(a dt (((ax) 0)))", "line 1: expected '\"'"},
        {"(\"a dt (((ax) 0)))", "line 1: an unterminated word"},
        {"(\"\" dt (((ax) 0)))", "line 1: an empty word"},
        {"(\"a\\\"b\" dt (((ax) 0)))", "line 1: a word with a control character or backslash"},
        {"(\"a\tb\" dt (((ax) 0)))", "line 1: a word with a control character or backslash"},
        {"(\"\xC3\" dt (((ax) 0)))", "line 1: a word that is not UTF-8"},
        {"(\"a\" (((ax) 0)))", "line 1: a missing part of speech"},
        {"(\"a\" dt ())", "line 1: an entry without syllables"},
        {"(\"a\" dt ((() 0)))", "line 1: a syllable without phones"},
        {"(\"a\" dt (((AX) 0)))", "line 1: phone \"AX\" is not lower-case letters"},
        {"(\"a\" dt (((ax) 3)))", "line 1: stress \"3\" is not 0-2"},
        {"(\"a\" dt (((ax) 10)))", "line 1: stress \"10\" is not 0-2"},
        {"(\"a\" dt (((ax))))", "line 1: a missing stress"},
        {"(\"a\" dt (((ax) 0))) x", "line 1: text after the entry"},
        {"(\"a\" dt (((ax) 0)))\r", "line 1: text after the entry"},
        {"(\"a\" dt (((ax) 0))", "line 1: expected ')'"},
        {"(\"a\" dt (((ax) 0)", "line 1: expected '('"},
    };
    for (const auto& c : cases) {
        try {
            FestivalLexiconParser::parse(c.text);
            // ADD_FAILURE() does not leave the test, so the remaining rows are still tried.
            ADD_FAILURE() << "parsed " << c.text;
        } catch (const FestivalLexiconParser::Error& error) {
            // The expected texts leave out the common prefix, which is put back here. The input is
            // printed on a mismatch, since many rows share the same line number.
            EXPECT_EQ(std::string(error.what()), std::string("festival lexicon ") + c.message) << c.text;
        }
    }
}

} // namespace
} // namespace norvox
