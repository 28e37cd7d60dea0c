/*
 * Tests the conversion of spoken English to written form, from cutting text into tokens and
 * joining them again up to whole sentences and single expressions. The sentence() helper rewrites
 * span by span, while normalize_inner takes its text as one expression. Both consult the same
 * process-wide custom rules, which is why the fixture clears them after each test and why the last
 * test changes them while other threads are converting.
 */
#include "Lextide/src/custom_rules/custom_rules.hpp"
#include "Lextide/src/lib/Pretoken.hpp"
#include "Lextide/src/lib/itn_driver.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace lextide {

namespace {

// Shows each token as [separator|text], so that one string pins both the cuts and the white space
// remembered before a token. A run of white space is kept as one space: "a\t\n b" gives "[|a][
// |b]".
std::string tokens(std::string_view text) {
    std::string out;
    for (const auto& token : pretokenize(text))
        out += "[" + token.separator + "|" + token.text + "]";
    return out;
}

// Each test leaves the process-wide rule table empty.
class ItnDriver : public ::testing::Test {
protected:
    void TearDown() override { custom_rules::clear_rules(); }
};

std::string sentence(std::string_view text, SentenceOptions options = {}) {
    return normalize_sentence_inner(text, options);
}

} // namespace

TEST(Pretokenize, SplitsEdgeAndInnerPunctuation) {
    struct Case {
        const char* text;
        const char* tokens;
    };
    for (const auto& [text, expected] : {
             // A full stop or comma inside a word stays there, as in 3.5 and a,b, but at the edge
             // it becomes a token of its own. The apostrophe, exclamation mark, section sign and
             // dash cut inside a word too. Tokens cut from one word have an empty separator, so
             // joining them need not add a space.
             Case{"(hello,", "[|(][|hello][|,]"},
             Case{"don't", "[|don][|'][|t]"},
             Case{"e.g.", "[|e.g][|.]"},
             Case{"3.5 a,b", "[|3.5][ |a,b]"},
             Case{"?!.", "[|?][|!][|.]"},
             Case{"a\t\n b", "[|a][ |b]"},
             Case{"\"x\u00A7y\u2013z\"", "[|\"][|x][|\u00A7][|y][|\u2013][|z][|\"]"},
             Case{"hello!world", "[|hello][|!][|world]"},
             Case{"", ""},
         }) {
        EXPECT_EQ(tokens(text), expected) << text;
    }
}

TEST(Pretokenize, JoinerSpacesOnlyAfterAClosingCharacter) {
    struct Case {
        const char* output;
        const char* separator;
        const char* text;
        const char* joined;
    };
    for (const auto& [output, separator, text, joined] : {
             // With an empty separator a space is still added when the output ends in !, ) or a
             // dash and a letter or digit follows. A full stop adds none, so "a." and "b" give
             // "a.b", and neither does a second mark.
             Case{"hello!", "", "world", "hello! world"},
             Case{"a)", "", "5", "a) 5"},
             Case{"a\u2013", "", "b", "a\u2013 b"},
             Case{"a!", "", "!", "a!!"},
             Case{"a.", "", "b", "a.b"},
             Case{"a", " ", "b", "a b"},
             Case{"", "", "b", "b"},
         }) {
        std::string out = output;
        // Appends to its first argument in place, so the output so far decides the spacing.
        push_detokenized(out, separator, text);
        EXPECT_EQ(out, joined) << output << " + " << text;
    }
}

TEST_F(ItnDriver, SentencesSpanBySpan) {
    struct Case {
        const char* text;
        const char* expected;
    };
    for (const auto& [text, expected] : {
             // The longer span wins: "twenty five" becomes 25, not "20 5". Zero and Twelve alone
             // stay words. White space is trimmed at the ends and shrinks to one space between
             // words, and the ideographic space U+3000 counts as white space. In the second last
             // row the first four words make 1234 and the fifth is left to become 5 by itself.
             Case{"one hundred and five", "105"},
             Case{"minus five", "-5"},
             Case{"hello!world", "hello! world"},
             Case{"zero", "zero"},
             Case{"Twelve", "Twelve"},
             Case{"", ""},
             Case{" \t\n\u3000", ""},
             Case{"  i have\t twenty  five\napples ", "i have 25 apples"},
             Case{"hello period", "hello ."},
             Case{"r t x", "RTX"},
             Case{"an r t x card", "an RTX card"},
             Case{"the twenty first of may", "21 may"},
             Case{"about two point five percent", "about 2.5 %"},
             Case{"one and a half cups", "1/2 cups"},
             Case{"i saw doctor smith at twenty five", "i saw dr. smith at twenty five"},
             Case{"i paid twenty five dollars for it", "i paid $25 for it"},
             Case{"it is five kilometers away", "it is 5 km away"},
             Case{"we met on january fifth twenty twenty four", "we met on january 5 2024"},
             Case{"see you at quarter past five p m today", "see you at 05:15 p.m. today"},
             Case{"call me at ten to five p m", "call me at 04:50 p.m."},
             Case{"the nineteen nineties were fun", "the 1990s were fun"},
             Case{"john dot smith at example dot com", "john.smith@example.com"},
             // No cardinal on five or more words; the decimal rule still takes a long span.
             Case{"one two three four five", "1234 5"},
             Case{"one two three four five point five", "12345.5"},
         }) {
        EXPECT_EQ(sentence(text), expected) << text;
    }
}

TEST_F(ItnDriver, SentenceOptions) {
    // With spans of one word, twenty and five are converted apart. A limit of 0 acts like 1 rather
    // than switching conversion off.
    EXPECT_EQ(sentence("twenty five", {.maxSpan = 1}), "20 5");
    EXPECT_EQ(sentence("twenty five", {.maxSpan = 0}), "20 5");
    // Aviation reading sets the numbers side by side, 20 and 20 giving 2020; the standard cardinal
    // adds them to 40.
    EXPECT_EQ(sentence("twenty twenty", {.aviation = true}), "2020");
    EXPECT_EQ(sentence("twenty twenty"), "40");
    // With aviation reading the standard cardinal is never tried, even on short spans.
    EXPECT_EQ(sentence("one twenty", {.aviation = true}), "120");
    EXPECT_EQ(sentence("the second one"), "the 2nd 1");
    // The guard keeps "second" in any letter case when it stands alone, but not as the end of a
    // longer ordinal, so "twenty second" is still 22nd.
    EXPECT_EQ(sentence("the second one", {.loneSecondGuard = true}), "the second 1");
    EXPECT_EQ(sentence("wait a SECOND", {.loneSecondGuard = true}), "wait a SECOND");
    EXPECT_EQ(sentence("twenty second", {.loneSecondGuard = true}), "22nd");
}

TEST_F(ItnDriver, CustomRulesWinTheirSpanButNotALongerOne) {
    custom_rules::add_rule("twenty", "XX");
    EXPECT_EQ(sentence("twenty"), "XX");
    // The two-word span is tried before "twenty" alone, so the rule never gets to see its word
    // here.
    EXPECT_EQ(sentence("twenty five"), "25");
    EXPECT_EQ(sentence("it was twenty"), "it was XX");

    // A rule that gives the span back unchanged shields it from every other rule.
    custom_rules::add_rule("second", "second");
    EXPECT_EQ(sentence("the second"), "the second");
    EXPECT_EQ(sentence("twenty second"), "22nd");

    custom_rules::add_rule("gee pee you", "GPU");
    EXPECT_EQ(sentence("my gee pee you is hot"), "my GPU is hot");
    // The tokenizer cuts "don't" into don, ' and t, so this rule has to match a span of three
    // tokens put back together without spaces.
    custom_rules::add_rule("don't", "do not");
    EXPECT_EQ(sentence("I don't know"), "I do not know");

    // An empty written form rewrites nothing in a sentence but is the answer for one expression.
    custom_rules::add_rule("nothing", "");
    EXPECT_EQ(sentence("nothing"), "nothing");
    EXPECT_EQ(normalize_inner("nothing"), "");
}

TEST_F(ItnDriver, OneExpression) {
    struct Case {
        const char* text;
        const char* expected;
    };
    for (const auto& [text, expected] : {
             // The text has to be one expression as a whole: "an r t x card" stays as it is here,
             // though a sentence finds "RTX" inside it. Outer spaces are dropped, and a closing
             // mark is set off by a space, so "twenty five." gives "25 .".
             Case{" one hundred and five ", "105"},
             Case{"zero", "zero"},
             Case{"b twelve", "b12"},
             Case{"twenty five.", "25 ."},
             Case{"an r t x card", "an r t x card"},
             Case{"one two three four five six", "123-456"},
             Case{"hello world", "hello world"},
             Case{"  ", ""},
         }) {
        EXPECT_EQ(normalize_inner(text), expected) << text;
    }
}

TEST_F(ItnDriver, SentencesRunInParallelWithRuleChanges) {
    // First uses of the word tables race here too: each test runs in a fresh process.
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) {
                // The rule may be present or absent when a sentence is read, so both results are
                // right. Everything after the first words must come out the same either way.
                const auto out = sentence("gee pee you number twenty first with one point five");
                EXPECT_TRUE(out == "gee pee you number 21st with 1.5" || out == "GPU number 21st with 1.5") << out;
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 50; ++i) {
            custom_rules::add_rule("gee pee you", "GPU");
            custom_rules::remove_rule("gee pee you");
        }
    });
    for (auto& thread : threads)
        thread.join();
    // Each add is followed by a remove in the same thread, so once all threads are joined the
    // table must be empty.
    EXPECT_EQ(custom_rules::rule_count(), 0u);
}

} // namespace lextide
