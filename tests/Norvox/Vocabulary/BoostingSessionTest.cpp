/*
 * Runs vocabulary boosting from creation to rescored text over a fake CTC model pair and scripted
 * audio. A session fills in missing token ids with the tokenizer from the pair's folder; rescoring
 * then compares the transcript's words and timings with the terms spotted in the audio. The tests
 * supply text, timings and audio separately, so they can let the audio contradict the transcript.
 * They also pin down when rescoring gives no result, when it returns the text unchanged, and how
 * vocabulary size raises the similarity needed for a replacement.
 */
#include "Norvox/Vocabulary/VocabularyBoostingSession.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "tests/Norvox/Vocabulary/WordMark.hpp"
#include "tests/support/CtcFakes.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::ctc::ScriptedAudio;
using vocabtest::wordMark;

// The fake CTC pair in the 110M pair's default folder of a temporary home; 0.0625 s frames.
class BoostingSessionTest : public ::testing::Test {
protected:
    // The members exist before this body runs, so the temporary home is already in place when
    // folder() asks for the default directory. The bundle has to be written before the models and
    // the tokenizer are loaded from it.
    BoostingSessionTest() {
        testsupport::ctc::writeCtcBundle(folder());
        models = CtcModels::loadDirect(folder(), CtcModelVariant::ctc110m);
        tokenizer = CtcTokenizer::load(folder(), platform::files::FileSystem::standard());
    }
    std::filesystem::path folder() const { return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m); }
    static CustomVocabularyContext vocabulary(std::vector<CustomVocabularyTerm> terms, float minSimilarity = 0.52f) {
        CustomVocabularyContext context;
        context.terms = std::move(terms);
        context.minSimilarity = minSimilarity;
        return context;
    }
    // Token timings of words, one token each, `frames` CTC frames per word from frame `first`.
    static std::vector<TokenTiming> timings(const std::vector<std::string>& words, int first, int frames) {
        std::vector<TokenTiming> result;
        for (std::size_t i = 0; i < words.size(); ++i) {
            // Word i starts i * frames after `first`. With first 10 and 3 frames, word 0 lasts
            // from 0.625 to 0.8125 s and word 1 from there to 1.0 s. A frame is 1/16 s, so these
            // values are exact in binary.
            const double start = (first + static_cast<int>(i) * frames) * 0.0625;
            result.push_back({wordMark + words[i], 0, start, start + frames * 0.0625, 1.0f});
        }
        return result;
    }
    // Silence, the term's tokens spoken from frame 10, silence.
    std::vector<float> saying(const std::string& text) const {
        // The tokens come from the tokenizer the session also reads, so the scripted audio matches
        // the term's ids. The ten silent frames set the frame from which the tests time their
        // words.
        return ScriptedAudio().silence(10).tokens(tokenizer->encode(text)).silence(10).samples();
    }
    // Switches the spotter rescue off, so that a term heard in the audio cannot get past the
    // ordinary similarity threshold.
    VocabularyRescorer::Config noRescue() const {
        VocabularyRescorer::Config config;
        config.spotterRescueEnabled = false;
        return config;
    }

    // Declared first and so destroyed last: the home folder outlives the models and the tokenizer
    // loaded from it.
    testsupport::TempHome home;
    testsupport::LogCapture log;
    CtcModels models;
    std::shared_ptr<const CtcTokenizer> tokenizer;
};

TEST_F(BoostingSessionTest, CreationTokenizesTermsAndFixesTheSizeSettings) {
    const VocabularyBoostingSession session(
        vocabulary({CustomVocabularyTerm("Sunflower"),
                    CustomVocabularyTerm("Kept", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{3})}),
        models);
    // Only "Sunflower" is counted, because "Kept" brings its own ids, and those must come through
    // unchanged.
    EXPECT_TRUE(log.contains("Tokenized 1 vocabulary term(s) with the CTC tokenizer"));
    ASSERT_EQ(session.vocabulary().terms.size(), 2u);
    EXPECT_EQ(session.vocabulary().terms[0].ctcTokenIds(), tokenizer->encode("Sunflower"));
    EXPECT_EQ(session.vocabulary().terms[1].ctcTokenIds(), (std::vector<int>{3}));
    EXPECT_FLOAT_EQ(session.vocabSizeConfig().cbw, 4.5f);

    // The first session logged the same phrase; it must be gone before its absence can be checked.
    log.clear();
    const VocabularyBoostingSession pretokenized(
        vocabulary({CustomVocabularyTerm("Kept", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{3})}),
        models);
    EXPECT_FALSE(log.contains("Tokenized "));

    // An empty vocabulary is no error: creation only logs that nothing will happen, and rescoring
    // gives no result even with valid timings and audio.
    const VocabularyBoostingSession empty(vocabulary({}), models);
    EXPECT_TRUE(log.contains("Vocabulary boosting configured with no usable terms; rescoring will be a no-op"));
    EXPECT_FALSE(empty.rescore("hi", timings({"hi"}, 0, 4), saying("hi")));

    // The tokenizer is read in the file system of the hub the pair was loaded through.
    platform::files::FaultInjectingFileSystem files;
    // The hub reads through `files` and the pair through the hub, so both are declared before the
    // pair and outlive it.
    const ModelHub hubOverFiles(files);
    CtcModels::Options options;
    options.hub = &hubOverFiles;
    const auto throughHub = CtcModels::loadDirect(folder(), CtcModelVariant::ctc110m, options);
    // Set after the pair has loaded, so the fault can only hit the later creations, which open the
    // tokenizer themselves.
    files.inject({.operation = platform::files::FaultInjectingFileSystem::Operation::open,
                  .error = EACCES,
                  .matches = platform::files::FaultInjectingFileSystem::is(folder() / "tokenizer.json")});
    EXPECT_THROW(VocabularyBoostingSession(vocabulary({CustomVocabularyTerm("Sunflower")}), throughHub),
                 CtcTokenizerError);
    EXPECT_THROW(VocabularyRescorer::create(CtcKeywordSpotter(throughHub, 9), {}, VocabularyRescorer::Config{}),
                 CtcTokenizerError);
    // Two failed creations, two attempts to open: each one went through the hub's file system and
    // not the standard one.
    EXPECT_EQ(files.count(platform::files::FaultInjectingFileSystem::Operation::open,
                          platform::files::FaultInjectingFileSystem::is(folder() / "tokenizer.json")),
              2u);

    // Without a tokenizer in the pair's default folder, creation fails.
    std::filesystem::remove(folder() / "tokenizer.json");
    // Fails even with no terms to tokenize, so the tokenizer is read in any case. This comes last
    // because the sessions above need the file.
    EXPECT_THROW(VocabularyBoostingSession(vocabulary({}), models), CtcTokenizerError);
}

TEST_F(BoostingSessionTest, TheAudioTurnsTheWordsIntoTheTerm) {
    const VocabularyBoostingSession session(vocabulary({CustomVocabularyTerm("Sunflower")}), models);
    // "sun" over frames 10..<13, "flower" over 13..<17: the audio says "Sunflower" there.
    const auto output = session.rescore("sun flower", timings({"sun", "flower"}, 10, 3), saying("Sunflower"));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->text, "Sunflower");
    EXPECT_TRUE(output->wasModified);
    ASSERT_FALSE(output->replacements.empty());
    // The replacement records both words as a single original, joined by a space.
    EXPECT_EQ(output->replacements[0].originalWord, "sun flower");
    EXPECT_EQ(output->detectedTerms, (std::vector<std::string>{"Sunflower"}));
    EXPECT_TRUE(log.contains("Vocabulary rescoring applied 1 replacement(s)"));
    EXPECT_TRUE(log.contains("  'sun flower' \u2192 'Sunflower'"));
}

TEST_F(BoostingSessionTest, HeardButNotReplacedGivesTheInputAndTheTerms) {
    const VocabularyBoostingSession session(
        vocabulary({CustomVocabularyTerm("Sunflower"), CustomVocabularyTerm("SUNFLOWER")}), models, noRescue());
    // The word already matches the term apart from case, so nothing is replaced and the text comes
    // back with its double space. The result is still present, because a term was heard.
    const auto output = session.rescore("a  sunflower", timings({"a", "sunflower"}, 8, 2), saying("Sunflower"));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->text, "a  sunflower");
    EXPECT_FALSE(output->wasModified);
    EXPECT_TRUE(output->replacements.empty());
    EXPECT_EQ(output->detectedTerms, (std::vector<std::string>{"Sunflower"})); // one per spelling, the first
}

TEST_F(BoostingSessionTest, EmptyInputsAndSpotterFailuresGiveNone) {
    const VocabularyBoostingSession session(vocabulary({CustomVocabularyTerm("Sunflower")}), models);
    // Creating the session may log, so the log is emptied here to show that the two calls below
    // leave no entry.
    log.clear();
    EXPECT_FALSE(session.rescore("sun", {}, saying("sun")));
    EXPECT_FALSE(session.rescore("sun", timings({"sun"}, 0, 2), {}));
    EXPECT_TRUE(log.entries().empty());

    // A copy, so that the fixture's models keep their working encoder and only this session gets
    // the failing one.
    auto broken = models;
    testsupport::TempDir other;
    testsupport::FakeModel("failing")
        .input("melspectrogram_features", "float32", {1, 1, 240})
        .output("ctc_head_raw_output", "float32", {1, 240, 35})
        .parameters(R"({"stage": "predict", "message": "encoder broke"})")
        .writeCompiled(other.path(), "AudioEncoder");
    broken.encoder = platform::coreml::MLModel::load(other / "AudioEncoder.mlmodelc");
    const VocabularyBoostingSession failing(vocabulary({CustomVocabularyTerm("Sunflower")}), broken);
    EXPECT_FALSE(failing.rescore("sun", timings({"sun"}, 0, 2), saying("sun")));
    // The failure ends up in the log, once, and the caller gets no result instead of an exception.
    EXPECT_EQ(log.messagesContaining("Vocabulary rescoring failed: ").size(), 1u);
}

TEST_F(BoostingSessionTest, TheThresholdIsTheHigherOfTheVocabularysAndTheSizes) {
    // Fifteen letters, and transcript words 7 (similarity 0.53) or 6 (0.6) letters off.
    const std::string term = "abcdefghijklmno";
    // Fills the vocabulary up to `size` terms in total, the real one included. The fillers carry
    // ready-made ids, so they count towards the size without being tokenized.
    auto withFillers = [&](std::size_t size) {
        std::vector<CustomVocabularyTerm> terms{CustomVocabularyTerm(term)};
        while (terms.size() < size) {
            terms.emplace_back("filler" + std::to_string(terms.size()), std::nullopt, std::nullopt, std::nullopt,
                               std::vector<int>{32, 33, 32});
        }
        return terms;
    };
    struct Case {
        std::size_t terms;
        float vocabularyMinimum;
        std::string word;
        bool replaced;
    };
    // Neighbouring rows differ in one thing: the number of terms, then the word, then the
    // vocabulary's minimum. Similarity is one minus wrong letters over length, so 7 of 15 gives
    // 0.53 and 6 of 15 gives 0.60.
    for (const auto& c : std::vector<Case>{
             {10, 0.52f, "abcdefghzzzzzzz", true},  // 0.53 >= max(0.52, 0.50)
             {11, 0.52f, "abcdefghzzzzzzz", false}, // 0.53 < max(0.52, 0.55)
             {11, 0.52f, "abcdefghizzzzzz", true},  // 0.6 >= 0.55
             {11, 0.70f, "abcdefghizzzzzz", false}, // 0.6 < 0.7
         }) {
        SCOPED_TRACE(std::to_string(c.terms) + " " + c.word);
        const VocabularyBoostingSession session(vocabulary(withFillers(c.terms), c.vocabularyMinimum), models,
                                                noRescue());
        // The audio says the term in every case and the word covers frames 10 to 26, so only the
        // similarity threshold can decide the outcome.
        const auto output = session.rescore(c.word, timings({c.word}, 10, 16), saying(term));
        ASSERT_TRUE(output);
        EXPECT_EQ(output->text, c.replaced ? term : c.word);
    }
}

TEST(VocabularyBoostingSession, TheInverseNormalisationPresetFixesTheRescueFloors) {
    const auto& config = VocabularyBoostingSession::itnDefaultConfig();
    EXPECT_FLOAT_EQ(config.spotterRescueMinSimilarity, 0.3f);
    EXPECT_FLOAT_EQ(config.spotterRescueMultiWordMinSimilarity, 0.5f);
    EXPECT_TRUE(config.useAdaptiveThresholds);
    EXPECT_EQ(config.referenceTokenCount, 3);
    // The same address on a second call shows that one shared object is returned by reference and
    // not a new one each time.
    EXPECT_EQ(&config, &VocabularyBoostingSession::itnDefaultConfig());
}

} // namespace
} // namespace norvox
