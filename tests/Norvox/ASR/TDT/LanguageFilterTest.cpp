/*
 * Checks the two token replacement steps of the decoder directly, without running a model. Small
 * helpers pass a label, a score of 0.9 and a candidate list to the static functions, which change
 * label and score in place, and return the pair as an Outcome. One test covers the choice by the
 * script of the language hint, the other the English blocklist and the score a replacement
 * receives.
 */
#include "Norvox/ASR/TDT/TdtDecoderV3.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

constexpr int blank = 8192;

struct Outcome {
    int label;
    float score;
};

Outcome filtered(int label, std::optional<Language> language, const TokenVocabulary& vocabulary, std::vector<int> ids,
                 std::vector<float> logits) {
    float score = 0.9f;
    TdtDecoderV3::tokenLanguageFilter(label, score, ids, logits, language, &vocabulary, blank);
    return {label, score};
}

TEST(TokenLanguageFilterStepTest, ScriptOfTheHint) {
    // Pieces 3 and 4 contain no letters, so they fit a hint of either script. Piece 7 is the first
    // code point after the combining marks block, which ends at U+036F, and so tests the edge of
    // what counts as Latin.
    const TokenVocabulary vocabulary{{1, "\u2581abc"}, {2, "\u2581\u0430\u0431"}, {3, "\u258112,"},
                                     {4, "\u2581"},    {5, "\u03b1\u0301"},       {6, "e\u0301"},
                                     {7, "\u0370"}};
    EXPECT_EQ(filtered(1, Language::russian, vocabulary, {1, 2}, {2, 1}).label, 2);
    EXPECT_EQ(filtered(1, Language::russian, vocabulary, {1, 3}, {2, 1}).label, 3); // digits fit Cyrillic
    EXPECT_EQ(filtered(1, Language::russian, vocabulary, {1}, {2}).label, 1);       // nothing fits: stays
    for (const int stays : {3, 4})
        EXPECT_EQ(filtered(stays, Language::russian, vocabulary, {2}, {1}).label, stays);
    EXPECT_EQ(filtered(5, Language::greek, vocabulary, {1}, {1}).label, 5);  // a combining mark fits Greek
    EXPECT_EQ(filtered(6, Language::german, vocabulary, {2}, {1}).label, 6); // and Latin
    EXPECT_EQ(filtered(7, Language::german, vocabulary, {1}, {1}).label, 1); // U+0370 is not Latin
    // A label that already fits is kept even when the candidate has a high logit.
    EXPECT_EQ(filtered(1, Language::german, vocabulary, {2}, {5}).label, 1);
    EXPECT_EQ(filtered(blank, Language::russian, vocabulary, {2}, {1}).label, blank);
    EXPECT_EQ(filtered(99, Language::russian, vocabulary, {2}, {1}).label, 99); // not in the vocabulary
    EXPECT_EQ(filtered(1, Language::russian, vocabulary, {}, {}).label, 1);
}

TEST(EnglishBlocklistTest, ReplacesListedTokens) {
    ASSERT_EQ(TdtDecoderV3::englishBlocklistIds().size(), 44u);
    const TokenVocabulary vocabulary{
        {506, "\u2581the"}, {1502, "\u2581and"}, {30, "\u2581le"}, {31, "\u2581\u0430"}, {32, "\u2581la"}};
    // No language is passed here: the function replaces a listed label whatever the hint, so the
    // choice to apply it belongs to the caller.
    const auto apply = [&](int label, std::vector<int> ids, std::vector<float> logits) {
        float score = 0.9f;
        TdtDecoderV3::applyEnglishBlocklist(label, score, ids, logits, vocabulary, blank);
        return Outcome{label, score};
    };
    // Blank, blocklisted, unknown and non-Latin candidates are skipped; the best logit of the rest wins.
    const auto replaced = apply(506, {blank, 1502, 99, 31, 30, 32}, {9, 8, 7, 6, 5, 5});
    // Candidates 30 and 32 tie at logit 5, and the earlier one wins.
    EXPECT_EQ(replaced.label, 30);
    double sum = 0;
    // The softmax runs over the skipped candidates too, so the score is about 0.0183 / 1.5896 =
    // 0.0115. Subtracting the top logit, 9, does not change the ratio.
    for (const double logit : {9, 8, 7, 6, 5, 5})
        sum += std::exp(logit - 9);
    EXPECT_FLOAT_EQ(replaced.score, static_cast<float>(std::exp(5.0 - 9) / sum));

    const auto stays = apply(506, {1502, 31, blank}, {3, 2, 1});
    EXPECT_EQ(stays.label, 506);
    // With no usable candidate the score must stay exactly as it was, hence the exact comparison.
    EXPECT_EQ(stays.score, 0.9f);
    EXPECT_EQ(apply(506, {}, {}).label, 506);
    EXPECT_EQ(apply(30, {32}, {1}).label, 30); // not on the list
}

} // namespace
} // namespace norvox
