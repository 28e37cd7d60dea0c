/*
 * Checks how dictionary entries and authored rows become the packed lexicon. Entries come from the
 * real parser, rows() turns them into lines of word, tab and IPA, and file() packs those lines.
 * The tests therefore also depend on the parser and on the phone transcription.
 */
#include "Norvox/TTS/LuxTTS/ResourceBuilder/LuxTtsLexiconBuilder.hpp"

#include "Norvox/TTS/LuxTTS/ResourceBuilder/FestivalLexiconParser.hpp"
#include "platform/core/RawDeflate.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace norvox {
namespace {

TEST(LuxTtsLexiconBuilderTest, OneRowPerWordFromItsFirstEntryThenTheAuthoredRows) {
    // The first entry of a word wins whatever its part of speech, so "does" is dˈoʊz from the
    // noun. "Cat" is a word apart from "cat". The authored "does" does not replace the earlier row
    // but follows it, and the choice between them is left to the reader of the rows.
    const auto entries = FestivalLexiconParser::parse("(\"a\" dt (((ax) 0)))\n"
                                                      "(\"a\" n (((ey) 1)))\n"
                                                      "(\"does\" n (((d ow z) 1)))\n"
                                                      "(\"cat\" nil (((k ae t) 1)))\n"
                                                      "(\"does\" v (((d ah z) 1)))\n"
                                                      "(\"Cat\" n (((k ae t) 0)))\n");
    EXPECT_EQ(LuxTtsLexiconBuilder::rows(entries, "does\tdˈʌz\n\ncan't\tkˈænt"), "a\tə\n"
                                                                                 "does\tdˈoʊz\n"
                                                                                 "cat\tkˈæt\n"
                                                                                 "Cat\tkæt\n"
                                                                                 "does\tdˈʌz\n"
                                                                                 "can't\tkˈænt\n");
    // A space stands where the tab should be. Such a row is refused, not skipped like the blank
    // line above.
    EXPECT_THROW(LuxTtsLexiconBuilder::rows(entries, "does dˈʌz\n"), std::invalid_argument);
}

TEST(LuxTtsLexiconBuilderTest, TheFileIsTheRowsAsOneRawDeflateStream) {
    const auto entries = FestivalLexiconParser::parse("(\"hello\" nil (((hh ax) 0) ((l ow) 1)))\n");
    // Packed bytes may differ between compressors, so the stream is unpacked and its text
    // compared.
    const auto inflated = platform::rawdeflate::inflate(LuxTtsLexiconBuilder::file(entries));
    EXPECT_EQ(std::string(inflated.begin(), inflated.end()), "hello\thəlˈoʊ\n");
}

} // namespace
} // namespace norvox
