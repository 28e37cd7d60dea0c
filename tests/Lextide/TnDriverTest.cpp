/*
 * Checks the two ways into written-to-spoken conversion and the span lookup that reports which
 * rule matched. One entry point takes the whole text as a single expression; the other walks a
 * sentence, joins up to a given number of words into a span and leaves words without a reading as
 * they are. Both put several rules together, so these tests catch a rule that takes text meant for
 * another.
 */
#include "Lextide/src/lib/tn_driver.hpp"

#include <gtest/gtest.h>

namespace lextide {

TEST(TnDriver, OneExpression) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Outer spaces are dropped and text without a reading comes back as it was, so the caller gets
    // a string in either case, not a decline.
    for (const auto& [text, expected] : {
             Case{" $5 ", "five dollars"},
             Case{"Chapter IV", "Chapter four"},
             Case{"1,234", "one thousand two hundred and thirty four"},
             Case{"hello world", "hello world"},
             Case{"   ", ""},
             // The street-address, serial and written-word rules belong to the sentence driver only.
             Case{"mp3", "mp3"},
             Case{"AB12", "AB12"},
             Case{"1600 Pennsylvania Ave", "1600 Pennsylvania Ave"},
         }) {
        EXPECT_EQ(tn_normalize(text), expected) << text;
    }
}

// The number beside the words tells which rule won, so a changed number here means that another
// rule took the text or that the order of rules moved.
TEST(TnDriver, SpansReportTheirRulesPriority) {
    EXPECT_EQ(tn_parse_span("Dr."), (std::pair<std::string, int>{"doctor", 100}));
    EXPECT_EQ(tn_parse_span("Chapter IV"), (std::pair<std::string, int>{"Chapter four", 94}));
    EXPECT_EQ(tn_parse_span("$5"), (std::pair<std::string, int>{"five dollars", 95}));
    EXPECT_EQ(tn_parse_span("1/2"), (std::pair<std::string, int>{"one half", 81}));
    EXPECT_EQ(tn_parse_span("AB12"), (std::pair<std::string, int>{"AB twelve", 65}));
    EXPECT_EQ(tn_parse_span("Q&A"), (std::pair<std::string, int>{"Q and A", 60}));
    // Empty text and a plain word give no span at all, unlike tn_normalize, which hands back text.
    EXPECT_EQ(tn_parse_span(""), std::nullopt);
    EXPECT_EQ(tn_parse_span("hello"), std::nullopt);
}

TEST(TnDriver, Sentences) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Runs of blanks shrink to one space. Closing punctuation is kept out of the match and put
    // back after it: "$5." becomes "five dollars.", while the inner dot of "$5.50." still
    // separates dollars from cents.
    for (const auto& [text, expected] : {
             Case{"", ""},
             Case{" \t\n", ""},
             Case{"``quoted''", "\"quoted''"},
             Case{"I paid $5 for  2 kg of\tapples.", "I paid five dollars for two kilograms of apples."},
             Case{"Dr. Smith read Chapter IV on 21st May today.",
                  "doctor Smith read Chapter four on the twenty first of may today."},
             Case{"Call (555) 123-4567 at 3:00 pm EST.",
                  "Call five five five, one two three, four five six seven at three PM EST."},
             Case{"Visit www.example.com or mail john@example.io",
                  "Visit WWW dot example dot com or mail john at example dot io"},
             Case{"In the 1990s we lived at 123 Main St, Springfield, IL 62704",
                  "In the nineteen nineties we lived at one twenty three Main Street, Springfield, Illinois six two "
                  "seven zero four"},
             Case{"Serial AB12-34 costs $5-$10", "Serial AB twelve-thirty four costs five dollars to ten dollars"},
             Case{"play the mp3 now", "play the mp three now"},
             Case{"it is 50% off (Q&A)", "it is fifty percent off (Q and A)"},
             Case{"my 401(k) plan", "my four oh one k plan"},
             Case{"10/2=5 is true", "ten divided by two equals five is true"},
             Case{"I paid $5.", "I paid five dollars."},
             Case{"It costs $5.50. Fine, $3, yes", "It costs five dollars fifty cents. Fine, three dollars, yes"},
         }) {
        EXPECT_EQ(tn_normalize_sentence_with_max_span(text, 16), expected) << text;
    }
    // The limit counts words. With 1, the "1" and "1/2" are read apart; with 16 they form one
    // mixed number, "one and a half".
    EXPECT_EQ(tn_normalize_sentence_with_max_span("1 1/2 cups", 1), "one one half cups");
    // A limit of 0 acts like 1, so the words are still read.
    EXPECT_EQ(tn_normalize_sentence_with_max_span("1 1/2 cups", 0), "one one half cups");
    EXPECT_EQ(tn_normalize_sentence_with_max_span("1 1/2 cups", 16), "one and a half cups");
}

} // namespace lextide
