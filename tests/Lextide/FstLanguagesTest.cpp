/*
 * Checks the grammar-driven reading of written English against fixed strings and against the
 * rule-based tn_normalize, then how language codes are matched and how many grammars get loaded.
 * Readings go through fst(), which turns a null answer of the C interface into nullopt. The two
 * loading tests read a counter shared by the whole process, so they only mean something before any
 * other test there has asked for a reading.
 */
#include "Lextide/include/lextide.h"
#include "Lextide/src/fst/mod.hpp"
#include "Lextide/src/lib/tn_driver.hpp"
#include "tests/Lextide/FstReading.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using lextide::testing::fst;

} // namespace

TEST(FstEnglish, AgreesWithTheRuleBasedReadings) {
    EXPECT_EQ(fst("I have $5.", "en"), "I have five dollars.");
    for (const char* text :
         {"$5",        "\u00A35.50", "5 km",  "25\u00B0C", "21st",       "1/2",        "January 1st, 2020",
          "3:00 pm",   "3:00",       "$1.01", "$0.99",     "1 km",       "3.14",       "5 million",
          "1,234,567", "12345",      "007",   "-5",        "2020-01-05", "01/05/2020", "13/01/2020",
          "1/4",       "2/3",        "1990",  "2005",      "1984"}) {
        // The expected text comes from the other reader, so a change to one that the other does
        // not share fails here. The literals below catch a change common to both.
        EXPECT_EQ(fst(text, "en"), lextide::tn_normalize(text)) << text;
    }
    EXPECT_EQ(fst("\u00A35.50", "en"), "five pounds fifty pence");
    EXPECT_EQ(fst("January 1st, 2020", "en"), "january first, twenty twenty");
    EXPECT_EQ(fst("3:00 pm", "en"), "three PM");
    // Classified text comes back trimmed, its punctuation spaced as in the input.
    EXPECT_EQ(fst("  (5) and 5 ,6  ", "en"), "(five) and five ,six");
    EXPECT_EQ(fst("", "en"), "");
    // Blank text keeps its spaces, unlike text with words in it, which is trimmed.
    EXPECT_EQ(fst("   ", "en"), "   ");
}

TEST(FstEnglish, LanguageCodesAreExact) {
    for (const char* code : {"EN", "en-US", "", "e", "xx"})
        EXPECT_EQ(fst("$5", code), std::nullopt) << code;
    // Called directly, since fst() builds a std::string and cannot pass a null text.
    EXPECT_EQ(nemo_tn_fst(nullptr, "en"), nullptr);
    EXPECT_EQ(nemo_tn_fst("$5", nullptr), nullptr);
    // The byte 0xFF never occurs in UTF-8; the closing 0 ends the C string.
    const char invalid[] = {'$', '5', static_cast<char>(0xFF), 0};
    EXPECT_EQ(nemo_tn_fst(invalid, "en"), nullptr);
}

// Loads are counted per process: ctest runs each test in a process of its own; a run of the
// whole executable in one process skips these.
constexpr const char* loadedEarlier = "grammars were loaded by an earlier test of this process";

TEST(FstEnglish, TheFirstRequestLoadsItsThreeGrammarsOnce) {
    if (lextide::fst::grammars_loaded() != 0) GTEST_SKIP() << loadedEarlier;
    EXPECT_EQ(fst("hello", "en"), "hello");
    // A text with nothing to rewrite still needs all three grammars.
    EXPECT_EQ(lextide::fst::grammars_loaded(), 3u);
    EXPECT_EQ(fst("$5", "en"), "five dollars");
    EXPECT_EQ(lextide::fst::grammars_loaded(), 3u);
}

TEST(FstEnglish, ConcurrentFirstRequestsLoadEachGrammarOnce) {
    if (lextide::fst::grammars_loaded() != 0) GTEST_SKIP() << loadedEarlier;
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] { EXPECT_EQ(fst("I have $5.", "en"), "I have five dollars."); });
    for (auto& thread : threads)
        thread.join();
    // Read after the joins, when all four requests have finished; loading once per thread would
    // give 12.
    EXPECT_EQ(lextide::fst::grammars_loaded(), 3u);
}
