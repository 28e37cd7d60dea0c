/*
 * Runs TextNormalizer against the real native library, with a fake tagger deciding which ambiguous
 * words are ordinary nouns. Such words are hidden behind placeholders before the library call and
 * put back afterwards, so that "dash" in a sentence is not read as punctuation. When the library
 * fails, the caller gets the input back. The ASRResult overload applies the same text change while
 * carrying the other fields along.
 */
#include "Norvox/TextNormalization/TextNormalizer.hpp"
#include "Lextide/include/lextide.h"
#include "platform/naturallanguage/FakeLexicalClassTagger.hpp"

#include <gtest/gtest.h>
#include <memory>

using norvox::ASRResult;
using norvox::TextNormalizer;
using platform::naturallanguage::FakeLexicalClassTagger;
using platform::naturallanguage::LexicalClass;

namespace {

// Gives the library's own answer without any masking, as the expected value for words that must
// reach it. The deleter returns the buffer to the library after the text has been copied, and a
// null result becomes a visible marker because a string cannot be built from null.
std::string library(const char* text) {
    std::unique_ptr<char, decltype(&nemo_free_string)> result(nemo_normalize_sentence(text), nemo_free_string);
    return result ? result.get() : "(null)";
}

class TextNormalizerTest : public testing::Test {
protected:
    TextNormalizerTest() : tagger(std::make_shared<FakeLexicalClassTagger>()), normalizer(tagger) {
        tagger->tag("dash", LexicalClass::noun);
        tagger->tag("Dash", LexicalClass::noun);
    }
    // Must stay declared before normalizer, which is built from it. The shared pointer lets tags
    // added later in the constructor body reach the normalizer.
    std::shared_ptr<FakeLexicalClassTagger> tagger;
    TextNormalizer normalizer;
};

} // namespace

TEST_F(TextNormalizerTest, HiddenWordsComeBackAsTheyWere) {
    EXPECT_EQ(normalizer.normalizeSentence("add a Dash of salt"), "add a Dash of salt");
    // The text already holds the first placeholder, which must survive as it is, while the amount
    // beside the hidden word is still normalised.
    EXPECT_EQ(normalizer.normalizeSentence("\uE000 add a dash of twenty five dollars"), "\uE000 add a dash of $25");
    EXPECT_EQ(normalizer.normalizeSentence("add a dash of salt", 4), "add a dash of salt");
    // Not hidden: the library sees the word.
    EXPECT_EQ(normalizer.normalizeSentence("period"), library("period"));
    // With its comma, "dash," is a different piece from the tagged word and so is not masked.
    EXPECT_EQ(normalizer.normalizeSentence("wait dash, no"), library("wait dash, no"));
}

TEST_F(TextNormalizerTest, LibraryFailuresGiveTheInputBack) {
    const std::string invalid = "twenty \xFF dollars";
    EXPECT_EQ(normalizer.normalize(invalid), invalid);
    EXPECT_EQ(normalizer.normalizeSentence(invalid), invalid);
    // The failing text also holds a maskable word, so a placeholder left in the returned text
    // would show here.
    EXPECT_EQ(normalizer.normalizeSentence(invalid + " a dash"), invalid + " a dash");
    EXPECT_EQ(normalizer.tnNormalize(invalid), invalid);
    EXPECT_EQ(normalizer.tnNormalizeSentence(invalid), invalid);
    EXPECT_EQ(normalizer.normalize("twenty five dollars"), "$25");
    EXPECT_EQ(normalizer.tnNormalize("$5"), "five dollars");
    EXPECT_EQ(normalizer.tnNormalizeSentence("I paid $5 today"), "I paid five dollars today");
}

TEST_F(TextNormalizerTest, ResultsKeepTheirFields) {
    ASRResult result;
    result.text = "hello there";
    result.confidence = 0.75f;
    result.duration = 2.5;
    result.processingTime = 0.25;
    result.tokenTimings = std::vector<norvox::TokenTiming>{};
    result.performanceMetrics = norvox::ASRPerformanceMetrics{};
    result.ctcDetectedTerms = std::vector<std::string>{"Parlix"};
    result.ctcAppliedTerms = std::vector<std::string>{};
    // The text has nothing to normalise, so the result stays equal in full, metrics included.
    EXPECT_EQ(normalizer.normalize(result), result);

    result.text = "it costs twenty five dollars";
    auto expected = result;
    expected.text = "it costs $25";
    // A changed text drops the performance metrics; the other fields stay.
    expected.performanceMetrics.reset();
    EXPECT_EQ(normalizer.normalize(result), expected);
}

TEST_F(TextNormalizerTest, RulesAndVersion) {
    // Existing rules would upset the count of 1 below.
    normalizer.clearRules();
    normalizer.addRule("gee pee you", "GPU");
    EXPECT_EQ(normalizer.ruleCount(), 1);
    EXPECT_EQ(normalizer.normalizeSentence("my gee pee you"), "my GPU");
    EXPECT_TRUE(normalizer.removeRule("gee pee you"));
    EXPECT_FALSE(normalizer.removeRule("gee pee you"));
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_EQ(normalizer.version(), "0.3.0");
    EXPECT_EQ(TextNormalizer::shared().version(), "0.3.0");
    EXPECT_TRUE(TextNormalizer::shared().isNativeAvailable() && TextNormalizer::shared().isTnAvailable());
}
