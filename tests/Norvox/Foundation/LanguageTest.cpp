#include "Norvox/Foundation/Language.hpp"
#include "Norvox/Foundation/TokenLanguageFilter.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvox;

TEST(Language, CodesAndScripts) {
    EXPECT_EQ(allLanguages.front(), Language::english);
    EXPECT_EQ(allLanguages.back(), Language::greek);
    int counts[3] = {};
    for (auto language : allLanguages) {
        EXPECT_EQ(languageFromRawValue(rawValue(language)), language);
        ++counts[static_cast<int>(script(language))];
    }
    EXPECT_EQ(counts[static_cast<int>(Script::latin)], 22);
    EXPECT_EQ(counts[static_cast<int>(Script::cyrillic)], 5);
    EXPECT_EQ(counts[static_cast<int>(Script::greek)], 1);
    EXPECT_EQ(script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(script(Language::croatian), Script::latin);
    EXPECT_EQ(rawValue(Language::greek), "el");
    EXPECT_EQ(languageFromRawValue("en"), Language::english);
    for (const char* code : {"EN", "en-US", " en", "", "xx"})
        EXPECT_FALSE(languageFromRawValue(code)) << code;
}

TEST(TokenLanguageFilter, MatchesPerScript) {
    struct Case {
        const char* text;
        bool latin, cyrillic, greek;
    };
    for (const auto& c : {
             Case{"", true, true, true}, Case{"12, 3!", true, true, true}, Case{"hello", true, false, false},
             Case{"приве\xD1\x82", false, true, false},
             Case{"\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xAC", false, false, true}, // καλά
             Case{"\xC3\xA9t\xC3\xA9", true, false, false},                // été
             Case{"e\xCC\x81", true, false, false},                        // e + combining acute
             Case{"\xCC\x81", true, false, true},                          // a lone combining mark
             Case{"\xE1\xBA\xA1", true, false, false},                     // ạ (Latin Extended Additional)
             Case{"\xE1\xBC\x80", false, false, true},                     // ἀ (Greek Extended)
             Case{"a\tb", false, false, false},                            // control character
             Case{"\xC2\x85", false, false, false},                        // C1 control
             Case{"\xFF", false, false, false},                            // invalid UTF-8
             Case{"\xE2\x96\x81", false, false, false},                    // the mark itself is no letter
         }) {
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::latin), c.latin) << c.text;
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::cyrillic), c.cyrillic) << c.text;
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::greek), c.greek) << c.text;
    }
}

TEST(TokenLanguageFilter, PicksTheBestFittingCandidate) {
    const std::unordered_map<int, std::string> vocabulary{
        {1, "\xE2\x96\x81\xD0\xB4\xD0\xB0"}, // ▁да
        {2, "\xE2\x96\x81yes"},
        {3, "\xE2\x96\x81"
            "42"},
        {4, "\xE2\x96\x81"},
        {5, "ok"},
    };
    using Choice = TokenLanguageFilter::Choice;
    auto pick = [&](std::vector<int> ids, std::vector<float> logits, Script script) {
        return TokenLanguageFilter::filterTopK(ids, logits, vocabulary, script);
    };
    // A Cyrillic top candidate is passed over under Latin, but still counts in the denominator.
    auto latin = pick({1, 2}, {3, 1}, Script::latin);
    ASSERT_TRUE(latin);
    EXPECT_EQ(latin->tokenId, 2);
    EXPECT_NEAR(latin->probability, std::exp(-2.0f) / (1 + std::exp(-2.0f)), 1e-6);
    EXPECT_EQ(pick({2, 3}, {5, 1}, Script::cyrillic)->tokenId, 3); // the mark and digits pass, letters do not
    EXPECT_EQ(pick({2, 4}, {5, 1}, Script::greek)->tokenId, 4);    // marks only pass every script
    auto tie = pick({5, 2}, {2, 2}, Script::latin);
    EXPECT_EQ(tie->tokenId, 5);
    EXPECT_NEAR(tie->probability, 0.5f, 1e-6);
    auto first = pick({5, 2, 1}, {2, 1}, Script::latin); // only the common prefix counts
    EXPECT_EQ(first->tokenId, 5);
    EXPECT_NEAR(first->probability, 1 / (1 + std::exp(-1.0f)), 1e-6);
    EXPECT_FALSE(pick({9, 8}, {1, 2}, Script::latin));
    EXPECT_FALSE(pick({2, 5}, {1, 2}, Script::cyrillic));
    EXPECT_FALSE(pick({}, {1}, Script::latin));
    // A maximum that is not finite, or a sum that is not a number, gives probability 0.
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(pick({5, 1}, {1, inf}, Script::latin), (Choice{5, 0.0f}));
    EXPECT_EQ(pick({5, 1}, {1, std::nanf("")}, Script::latin), (Choice{5, 0.0f}));
}
