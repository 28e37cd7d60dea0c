/*
 * Checks how English text is made speakable. Roman enumerators are rewritten first, then a grammar
 * behind a pair of C functions gets the text, and the numeric rules run only if the grammar
 * declines or returns its input unchanged. A fake pair, an empty grammar and the real library are
 * used to reach these stages. The fake keeps its counters in globals, so a test that counts has to
 * reset them first.
 */
#include "Norvox/TTS/Frontend/English/EnglishTextNormalizer.hpp"
#include "Norvox/TTS/Frontend/English/EnglishInitialisms.hpp"
#include "Norvox/TTS/Frontend/English/TextNormalizationGrammar.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using norvox::TextNormalizationGrammar;
using norvox::EnglishTextNormalizer::normalizeForFrontend;

namespace {

// A stand-in for the library's C pair: rewrites "rewrite me" (in "en" only), echoes "echo",
// declines everything else, and counts what it hands out and gets back.
std::atomic<int> handedOut{0};
std::atomic<int> released{0};
std::string lastText; // what the library was last given

char* fakeNormalize(const char* text, const char* code) noexcept {
    // Recorded before any matching, so text that the fake declines can be checked as well.
    lastText = text;
    const std::string input(text);
    const char* answer = nullptr;
    if (input == "rewrite me 12" && std::strcmp(code, "en") == 0) answer = "rewritten 12";
    if (input == "echo 12") answer = "echo 12";
    if (!answer) return nullptr;
    ++handedOut;
    // strdup allocates with malloc, which is why fakeRelease has to hand the text to std::free and
    // not to delete.
    return strdup(answer);
}

void fakeRelease(char* text) noexcept {
    ++released;
    std::free(text);
}

// Without functions the grammar gives no result for any text, which leaves the Roman stage and the
// numeric rules to be tested alone.
const TextNormalizationGrammar none;

} // namespace

TEST(TextNormalizationGrammar, ReleasesEveryTextItIsGivenAndRefusesEmbeddedNul) {
    handedOut = released = 0;
    const TextNormalizationGrammar grammar(fakeNormalize, fakeRelease);
    EXPECT_EQ(grammar.normalize("rewrite me 12", "en"), "rewritten 12");
    EXPECT_EQ(grammar.normalize("rewrite me 12", "fr"), std::nullopt);
    // The explicit length keeps the NUL: "echo 12", the NUL and "tail" make twelve characters.
    // Passed on as a C string it would end after "echo 12" and be echoed, so the count of one
    // below also shows that the library was not asked.
    EXPECT_EQ(grammar.normalize(std::string("echo 12\0tail", 12), "en"), std::nullopt);
    EXPECT_EQ(handedOut.load(), 1);
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(none.normalize("anything", "en"), std::nullopt);
}

TEST(EnglishTextNormalizer, TheGrammarsRewriteIsFinalAndAnEchoFallsThrough) {
    const TextNormalizationGrammar grammar(fakeNormalize, fakeRelease);
    EXPECT_EQ(normalizeForFrontend("rewrite me 12", grammar), "rewritten 12"); // digits left as the grammar gave
    EXPECT_EQ(normalizeForFrontend("echo 12", grammar), "echo twelve");
    normalizeForFrontend("See (ii) and (iii).", grammar);
    EXPECT_EQ(lastText, "See (two) and (three)."); // the grammar works on the Roman stage's output
}

TEST(EnglishTextNormalizer, ThroughTheLibrarysEnglishGrammar) {
    const auto grammar = TextNormalizationGrammar::library();
    const std::string text = "See (ii): it costs $25 at 7:30 pm.";
    // The enumerator is already written as "(two)" here, so the grammar gets the same text that
    // the Roman stage should hand it.
    const auto spoken = grammar.normalize("See (two): it costs $25 at 7:30 pm.", "en");
    ASSERT_TRUE(spoken.has_value());
    // The grammar's rewrite is final; the Roman stage ran before it.
    EXPECT_EQ(normalizeForFrontend(text, grammar), *spoken);
    // The library decides the exact wording, so these lines check only that the numeral and the
    // digits are gone.
    EXPECT_EQ(spoken->find("(ii)"), std::string::npos);
    EXPECT_EQ(spoken->find("25"), std::string::npos) << *spoken;
}

TEST(EnglishTextNormalizer, RomanEnumerators) {
    struct Case {
        const char* text;
        const char* normalized;
    };
    // In brackets, a lower-case numeral of several letters such as "ii" converts alone, while a
    // single letter such as "v" needs a second candidate in the text. Numerals without an opening
    // bracket convert here at the start of the text, after a line break with indent, and after a
    // colon.
    for (const auto& c : std::vector<Case>{
             {"See (ii) and (iii).", "See (two) and (three)."},
             {"Pick (v).", "Pick (v)."},   // one candidate, not self-evident
             {"Pick (II).", "Pick (II)."}, // upper case is never self-evident
             {"Pick (ii).", "Pick (two)."},
             {"(v) and (x)", "(five) and (ten)"}, // two candidates: all convert
             {"Chapter XL", "Chapter XL"},
             {"(vv)", "(vv)"},
             {"i. First", "one. First"},
             {"Intro\n  ii) Second", "Intro\n  two) Second"},
             {"list: iv. item", "list: four. item"},
             {"end i.", "end i."}, // the "." must be followed by white space
             {"word(ii)", "word(ii)"},
         }) {
        EXPECT_EQ(normalizeForFrontend(c.text, none), c.normalized) << c.text;
    }
}

TEST(EnglishTextNormalizer, NumericRulesWhenTheGrammarGivesNothing) {
    struct Case {
        const char* text;
        const char* normalized;
    };
    // A leading zero makes a number be read digit by digit, whatever its length, while twenty
    // nines exceed 64 bits and stay as written. Four digits are read in pairs for 2024 but in full
    // for 2150. A clock time needs its a.m. or p.m. to be read, so "10:30" stays.
    for (const auto& c : std::vector<Case>{
             {"the 1990s", "the nineteen nineties"},
             {"the '80s", "the eighties"},
             {"the 2000s", "the two thousands"},
             {"1985s", "1985s"},
             {"3.14", "three point one four"},
             {"1.2.3", "1.2.3"},
             {"21st", "twenty first"},
             {"21th", "21th"},
             {"11th and 12TH", "eleventh and 12TH"}, // suffixes are matched in lower case only
             {"007", "zero zero seven"},
             {"0000000000000000000000012", "zero zero zero zero zero zero zero zero zero zero zero zero zero zero "
                                           "zero zero zero zero zero zero zero zero zero one two"},
             {"2024", "twenty twenty four"},
             {"2150", "two thousand one hundred fifty"},
             {"7:30 P.M.", "seven thirty p m"},
             {"7:30pm", "seven thirty p m"},
             {"7:30 p.m", "seven thirty p m"},
             {"10:05 am", "ten oh five a m"},
             {"10:30", "10:30"},
             {"3,000", "3,000"},
             {"99999999999999999999", "99999999999999999999"},
             {"room 42b", "room 42b"},
         }) {
        EXPECT_EQ(normalizeForFrontend(c.text, none), c.normalized) << c.text;
    }
}

TEST(EnglishInitialisms, LetterNameOverridesAreCaseSensitive) {
    // The whole set is compared, so a new override has to be added here too. Matching case keeps
    // the pronoun "us" from being spelled out like "US".
    EXPECT_EQ(norvox::EnglishInitialisms::letterNameOverrides(), (std::set<std::string, std::less<>>{"AI", "US"}));
    EXPECT_FALSE(norvox::EnglishInitialisms::letterNameOverrides().contains("us"));
}
