/*
 * Checks a booster that corrects a transcript without word timings, using terms spotted in the
 * audio. A spotted term replaces a similar word; if there is none, it is inserted where its time
 * in the clip falls among the words. The fixture scripts four-second clips, so the expected place
 * can be worked out from the frame at which the term is spoken. Results list detected and applied
 * terms separately, because a detected term may need no change.
 */
#include "Norvox/Vocabulary/CanaryKeywordBooster.hpp"
#include "tests/Norvox/Vocabulary/TinyVocabulary.hpp"
#include "tests/support/CtcFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::ctc::ScriptedAudio;
using vocabtest::vocabularySize;

// A booster over the fake CTC pair (0.0625 s frames) with a tokenizer of the same folder.
class CanaryBoosterTest : public ::testing::Test {
protected:
    CanaryBoosterTest() {
        testsupport::ctc::writeCtcBundle(folder.path());
        tokenizer = CtcTokenizer::load(folder.path(), platform::files::FileSystem::standard());
        // The spotter is optional because it can be built only once the bundle has been written
        // and its models loaded.
        spotter.emplace(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m), vocabularySize);
    }
    CanaryKeywordBooster booster(float minSimilarity = 0.6f, bool insert = true) const {
        return CanaryKeywordBooster(*spotter, tokenizer, -1.0f, minSimilarity, 0.97f, insert, -1.0f);
    }
    static CustomVocabularyContext vocabulary(std::vector<std::string> texts) {
        CustomVocabularyContext context;
        for (auto& text : texts)
            context.terms.emplace_back(std::move(text));
        return context;
    }
    // 4 s of audio (64 frames) in which `text` is said from `frame` on.
    std::vector<float> saying(const std::string& text, int frame) const {
        ScriptedAudio clip;
        clip.silence(frame).tokens(tokenizer->encode(text));
        // Fills the clip up to 64 frames, so the start frame and the spoken tokens together must
        // not exceed 64. Insertion depends on the total length, which therefore has to be the same
        // for every term.
        clip.silence(64 - clip.frameCount());
        return clip.samples();
    }

    testsupport::TempDir folder;
    std::shared_ptr<const CtcTokenizer> tokenizer;
    std::optional<CtcKeywordSpotter> spotter;
};

TEST_F(CanaryBoosterTest, WithoutDetectionsTheTextStandsByteForByte) {
    // 64000 zero samples are four seconds of silence, so nothing is spotted and even the irregular
    // spaces must survive.
    const auto result = booster().boost("  one  two ", std::vector<float>(64000, 0.0f), vocabulary({"Kubectl"}));
    EXPECT_EQ(result.text, "  one  two ");
    EXPECT_TRUE(result.detected.empty());
    EXPECT_TRUE(result.applied.empty());
}

TEST_F(CanaryBoosterTest, SpottedTermsReplaceSimilarWordsOrAreInsertedAtTheirTime) {
    const std::string tenWords = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10";
    struct Case {
        const char* name;
        std::string transcript;
        std::string term;
        int frame;
        std::string text;
        std::vector<std::string> applied;
    };
    // The place is the word count times the term's share of the clip. Frame 16 is 1.0 s, and 10 *
    // 1.0 / 4.0 = 2.5 puts the term after three words; frame 56 is 3.5 s, and 2 * 0.875 = 1.75
    // puts it after both. A replacement also reduces double spaces to single ones.
    for (const auto& c : std::vector<Case>{
             {"at 1.0 s of 4.0 s: after three of ten words",
              tenWords,
              "kubectl",
              16,
              "w1 w2 w3 kubectl w4 w5 w6 w7 w8 w9 w10",
              {"kubectl"}},
             {"at the end: appended", "a b", "kubectl", 56, "a b kubectl", {"kubectl"}},
             {"a similar word is replaced", "run  kubectel now", "kubectl", 16, "run kubectl now", {"kubectl"}},
             {"a term already there is left", "Kubectl rocks", "kubectl", 16, "Kubectl rocks", {}},
             {"an empty transcript gets nothing", "", "kubectl", 16, "", {}},
         }) {
        SCOPED_TRACE(c.name);
        const auto result = booster().boost(c.transcript, saying(c.term, c.frame), vocabulary({c.term}));
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.applied, c.applied);
        // Detection is reported in every case, even where the term is already in the text or the
        // transcript is empty and nothing is applied.
        EXPECT_EQ(result.detected, (std::vector<std::string>{c.term}));
    }
    // Insertion off: a missed term changes nothing but the spacing.
    EXPECT_EQ(booster(0.6f, false).boost("a  b", saying("kubectl", 16), vocabulary({"kubectl"})).text, "a b");
}

TEST_F(CanaryBoosterTest, DetectedTermsAreSortedAndLongerTermsGoFirst) {
    ScriptedAudio clip;
    // "zeta" is spoken first and also listed first in the vocabulary, so neither order can produce
    // the expected lists.
    clip.silence(4).tokens(tokenizer->encode("zeta")).silence(4).tokens(tokenizer->encode("alpha beta")).silence(40);
    const auto result = booster().boost("x y", clip.samples(), vocabulary({"zeta", "alpha beta"}));
    EXPECT_EQ(result.detected, (std::vector<std::string>{"alpha beta", "zeta"}));
    // Applied terms are listed in the order they were handled: "alpha beta" with ten characters
    // comes before "zeta" with four.
    EXPECT_EQ(result.applied, (std::vector<std::string>{"alpha beta", "zeta"}));
}

} // namespace
} // namespace norvox
