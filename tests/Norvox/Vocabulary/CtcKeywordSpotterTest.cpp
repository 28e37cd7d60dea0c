/*
 * Exercises keyword spotting from audio samples down to the score of a single window. The
 * SpotterTest cases write a fake mel and encoder pair to a temporary folder, script audio whose
 * frames stand for known tokens, and check the frames, times and model runs that come out. The
 * plain tests build a spotter from empty CtcModels and hand it log probabilities, so they reach
 * only the search and the softmax. CtcCallLog keeps counting across calls, so a test resets it
 * just before the run it wants to count.
 */
#include "Norvox/Vocabulary/CtcKeywordSpotter.hpp"
#include "Norvox/ASR/Common/ASRError.hpp"
#include "platform/core/Json.hpp"
#include "tests/Norvox/Vocabulary/LogProbMatrix.hpp"
#include "tests/Norvox/Vocabulary/TinyVocabulary.hpp"
#include "tests/support/CtcFakes.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using testsupport::ctc::CtcBundleSpec;
using testsupport::ctc::CtcCallLog;
using testsupport::ctc::ScriptedAudio;
using vocabtest::LogProbMatrix;
using vocabtest::vocabularySize;

// A spotter over a fake pair written with `spec`; its blank is the vocabulary's size.
class SpotterTest : public ::testing::Test {
protected:
    // Every call writes the pair into the same folder, so a later spec in the same test replaces
    // the files of the earlier one. Passing vocabularySize as the blank makes it the entry after
    // the last real token.
    CtcKeywordSpotter spotter(const CtcBundleSpec& spec = {}) {
        testsupport::ctc::writeCtcBundle(folder.path(), spec);
        return CtcKeywordSpotter(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m), vocabularySize);
    }
    static CustomVocabularyContext vocabulary(std::vector<CustomVocabularyTerm> terms) {
        CustomVocabularyContext context;
        context.terms = std::move(terms);
        return context;
    }
    static CustomVocabularyTerm term(const std::string& text, std::vector<int> ids) {
        return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(ids));
    }
    // The token each frame hears most (the blank's id for silence).
    static std::vector<int> heard(const CtcLogProbs& frames) {
        std::vector<int> best;
        for (const auto& frame : frames)
            best.push_back(static_cast<int>(std::max_element(frame.begin(), frame.end()) - frame.begin()));
        return best;
    }

    testsupport::TempDir folder;
};

TEST_F(SpotterTest, FindsScriptedTermsWithTheirTimes) {
    const auto pair = spotter();
    // The script is 10 + 4 + 20 + 4 = 38 frames of 1000 samples. At 16000 samples a second a frame
    // lasts 0.0625 s, so the first "ghij" covers frames 10 to 14 and starts at 0.625 s, and the
    // second ends with the audio.
    const auto audio = ScriptedAudio().silence(10).tokens({1, 8, 9, 10}).silence(20).tokens({1, 8, 9, 10}).samples();
    CtcCallLog::reset();
    const auto result = pair.spotKeywordsWithLogProbs(
        audio, vocabulary({term("ghij", {1, 8, 9, 10}), term("ab", {1, 2}), term("abc", {1, 2, 3})}), -1.0f);
    // All three terms are searched in the output of a single encoder run.
    EXPECT_EQ(CtcCallLog::encoderRuns(), 1);
    EXPECT_EQ(result.totalFrames, 38); // ceil(38000 / 1000): the padding's frames are trimmed
    EXPECT_DOUBLE_EQ(result.frameDuration, 0.0625);
    // Twice "ghij"; "ab" is shorter than minTermLength and "abc" scores far below the threshold.
    ASSERT_EQ(result.detections.size(), 2u);
    EXPECT_EQ(result.detections[0].term.text(), "ghij");
    EXPECT_EQ(result.detections[0].startFrame, 10);
    EXPECT_EQ(result.detections[0].endFrame, 14);
    EXPECT_DOUBLE_EQ(result.detections[0].startTime, 0.625);
    EXPECT_DOUBLE_EQ(result.detections[1].endTime, 38 * 0.0625);
    EXPECT_NEAR(result.detections[0].score, std::log(0.9f), 1e-4);
}

TEST_F(SpotterTest, ShortAudioIsTrimmedToTheFramesItCovers) {
    // With 188 frames in a window of 240000 samples, a frame covers about 1276.6 samples, so one
    // second needs 12.53 frames and is rounded up to 13. The frame duration is the audio's length
    // divided by those 13 frames, about 0.0769 s, and not the model's own step of about 0.0798 s.
    const auto pair = spotter(CtcBundleSpec{.framesPerWindow = 188});
    const auto result = pair.spotKeywordsWithLogProbs(std::vector<float>(16000, 0.0f), vocabulary({}), std::nullopt);
    EXPECT_EQ(result.totalFrames, 13); // ceil(16000 / (240000 / 188))
    EXPECT_NEAR(result.frameDuration, 16000.0 / 13 / 16000, 1e-12);
    CtcCallLog::reset();
    // Empty audio returns before the mel model runs, and the duration is set to 0 instead of
    // dividing by zero frames.
    const auto empty = pair.spotKeywordsWithLogProbs({}, vocabulary({term("abc", {1})}), std::nullopt);
    EXPECT_EQ(CtcCallLog::melRuns(), 0);
    EXPECT_TRUE(empty.logProbs.empty());
    EXPECT_EQ(empty.frameDuration, 0.0);
}

TEST_F(SpotterTest, LongAudioRunsOverlappingWindowsAndAveragesTheOverlap) {
    const auto pair = spotter(CtcBundleSpec{.probability = 0.8});
    struct Case {
        int frames;
        int windows;
    };
    // 240 frames fill one window of 240000 samples exactly, and a single sample more already needs
    // a second window.
    for (const auto& c : {Case{240, 1}, Case{241, 2}, Case{500, 3}}) {
        SCOPED_TRACE(c.frames);
        // Frame 230 lies in the first overlap, the last frame only in the last window.
        ScriptedAudio script;
        // The pieces add up to c.frames: 230 silent, one token, c.frames - 232 silent, one token.
        script.silence(230).token(5).silence(c.frames - 232).token(7);
        auto audio = script.samples();
        // 240001 samples still round up to 241 frames, so this checks that a last frame with one
        // real sample is kept and not trimmed.
        if (c.frames == 241) audio.resize(240001); // the last frame's first sample only
        CtcCallLog::reset();
        const auto result = pair.spotKeywordsWithLogProbs(audio, vocabulary({}), std::nullopt);
        EXPECT_EQ(CtcCallLog::melRuns(), c.windows);
        ASSERT_EQ(result.totalFrames, c.frames);
        const auto best = heard(result.logProbs);
        EXPECT_EQ(best[230], 5);
        EXPECT_EQ(best.back(), 7);
        // Every other frame must be blank. A token repeated or shifted where windows are joined
        // would lower this count.
        EXPECT_EQ(std::count(best.begin(), best.end(), vocabularySize), c.frames - 2);
        EXPECT_NEAR(std::exp(result.logProbs[230][5]), 0.8, 1e-5); // the mean of two 0.8s, not their product
    }
}

TEST_F(SpotterTest, EveryOutputLayoutAndAudioTypeReadsTheSame) {
    const auto audio = ScriptedAudio().silence(3).tokens({4, 5, 6}).samples();
    const auto reference = spotter().spotKeywordsWithLogProbs(audio, vocabulary({}), std::nullopt).logProbs;
    // Checks the reference itself first, since the comparisons below would also pass if every
    // layout were misread in the same way. The blank is 34 here.
    ASSERT_EQ(heard(reference), (std::vector<int>{34, 34, 34, 4, 5, 6}));
    for (const auto& spec : {CtcBundleSpec{.layout = "vocabMajor"}, CtcBundleSpec{.outputName = "ctc_head_output"},
                             CtcBundleSpec{.audioTwoDimensional = false, .audioFloat16 = true},
                             CtcBundleSpec{.reportsMelLength = false}}) {
        SCOPED_TRACE(spec.layout + " " + spec.outputName);
        const auto logProbs = spotter(spec).spotKeywordsWithLogProbs(audio, vocabulary({}), std::nullopt).logProbs;
        // The sizes must match before the loop, which indexes the reference by the same frame.
        ASSERT_EQ(logProbs.size(), reference.size());
        for (std::size_t t = 0; t < logProbs.size(); ++t) {
            for (std::size_t v = 0; v < logProbs[t].size(); ++v)
                EXPECT_NEAR(logProbs[t][v], reference[t][v], 1e-5);
        }
    }
}

TEST_F(SpotterTest, MalformedModelOutputsAreProcessingErrors) {
    testsupport::ctc::writeCtcBundle(folder.path());
    const auto good = CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m);
    // A pair whose mel model (or encoder) is a constant with the given outputs.
    auto replaced = [&](const std::string& name, const std::string& input, const std::string& outputs,
                        const std::string& values) {
        // This folder goes out of scope when the lambda returns, so the returned models have to
        // work without it.
        testsupport::TempDir other;
        testsupport::ctc::writeCtcBundle(other.path());
        testsupport::FakeModel model("constant");
        model.input(input, "float32",
                    name == "MelSpectrogram" ? std::vector<std::int64_t>{1, 240000}
                                             : std::vector<std::int64_t>{1, 1, 240});
        for (const auto& declaration : platform::Json::parse(outputs))
            model.outputJson(declaration.dump());
        model.parameters(values).writeCompiled(other.path(), name);
        return CtcModels::loadDirect(other.path(), CtcModelVariant::ctc110m);
    };
    const auto melOutput = R"([{"name": "melspectrogram_features", "dataType": "float32", "shape": [1, 1, 240]},
                                {"name": "mel_length", "dataType": "int32", "shape": [1]}])";
    struct Case {
        std::string message;
        CtcModels models;
    };
    // The cases follow the order of the pipeline: missing features, a mel length of zero, a
    // missing head output, then a head output with two axes. The encoder cases keep the working
    // mel model, so the run gets as far as the encoder.
    const std::vector<Case> cases{
        {"Missing melspectrogram_features from CTC MelSpectrogram model",
         replaced("MelSpectrogram", "audio", R"([{"name": "mel", "dataType": "float32", "shape": [1]}])",
                  R"({"values": {"mel": 0}})")},
        {"Invalid mel_length for CTC encoder input",
         replaced("MelSpectrogram", "audio", melOutput,
                  R"({"values": {"melspectrogram_features": 0, "mel_length": 0}})")},
        {"Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)",
         replaced("AudioEncoder", "melspectrogram_features",
                  R"([{"name": "logits", "dataType": "float32", "shape": [1, 240, 35]}])",
                  R"({"values": {"logits": 0}})")},
        {"Unexpected CTC output rank: [1, 35]",
         replaced("AudioEncoder", "melspectrogram_features",
                  R"([{"name": "ctc_head_output", "dataType": "float32", "shape": [1, 35]}])",
                  R"({"values": {"ctc_head_output": 0}})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            CtcKeywordSpotter(c.models, vocabularySize)
                .spotKeywordsWithLogProbs(std::vector<float>(100, 0.0f), vocabulary({}), std::nullopt);
            // ADD_FAILURE does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "spotted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            EXPECT_EQ(error.message(), c.message);
        }
    }
    // The same 100 silent samples pass through the untouched pair, so the errors above come from
    // the replaced outputs and not from the short audio.
    EXPECT_NO_THROW(CtcKeywordSpotter(good, vocabularySize)
                        .spotKeywordsWithLogProbs(std::vector<float>(100, 0.0f), vocabulary({}), std::nullopt));
}

TEST(CtcKeywordSpotter, ThresholdsRelaxWithLongTermsOnlyWhenGiven) {
    // Six frames whose tokens each score -11.5 and nothing else is likely: a 6-token term and a
    // 3-token one both score -11.5 per token.
    LogProbMatrix frames(8, 10, 9, -30.0f);
    // Frame t carries token t at -11.5, and even the blank stays at -30, so no path can gain by
    // waiting.
    for (int t = 1; t <= 6; ++t)
        frames.set(t, t, -11.5f).set(t, 9, -30.0f);
    CustomVocabularyContext context;
    // The ids are the fourth argument here, while SpotterTest passes them as the fifth; the
    // spotter finds terms given either way.
    context.terms = {CustomVocabularyTerm("six", std::nullopt, std::nullopt, std::vector<int>{1, 2, 3, 4, 5, 6}),
                     CustomVocabularyTerm("three", std::nullopt, std::nullopt, std::vector<int>{1, 2, 3})};
    const CtcKeywordSpotter spotter(CtcModels{}, 9);
    struct Case {
        std::optional<float> minScore;
        std::vector<std::string> found;
    };
    // At -10 the six-token term still passes with -11.5, so its limit drops by at least 1.5. The
    // three-token term fails even at -11, so it gets less than 0.5 of slack. Without a given
    // threshold the default lets both through.
    for (const auto& c : {Case{-10.0f, {"six"}}, Case{std::nullopt, {"six", "three"}}, Case{-12.0f, {"six", "three"}},
                          Case{-11.0f, {"six"}}}) {
        const auto detections = spotter.detectKeywords(frames, 0.08, context, c.minScore);
        std::vector<std::string> found;
        found.reserve(detections.size());
        for (const auto& d : detections)
            found.push_back(d.term.text());
        EXPECT_EQ(found, c.found) << c.minScore.value_or(0);
    }
}

TEST(CtcKeywordSpotter, ConstrainedSearchClampsItsWindow) {
    const auto frames = LogProbMatrix(10, 10, 9).hearRun(6, {3, 4});
    const CtcKeywordSpotter spotter(CtcModels{}, 9);
    // Holds negative infinity, the score of a window that cannot contain the keyword.
    const auto inf = -std::numeric_limits<float>::infinity();
    struct Case {
        std::int64_t start, end;
        float score;
        std::int64_t from, to;
    };
    // The bounds -5 and 99 are clamped to 0 and 10. A window that is empty, reversed or, like 7 to
    // 8, shorter than the two tokens returns its start as both frames.
    for (const auto& c : {Case{-5, 99, std::log(0.9f), 6, 8}, Case{6, 8, std::log(0.9f), 6, 8}, Case{5, 5, inf, 5, 5},
                          Case{7, 8, inf, 7, 7}, Case{9, 3, inf, 9, 9}}) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        const auto scored = spotter.ctcWordSpotConstrained(frames, {3, 4}, c.start, c.end);
        // Infinities are compared for equality, since subtracting one from the other gives NaN and
        // not a distance.
        if (std::isinf(c.score)) {
            EXPECT_EQ(scored.score, c.score);
        } else {
            EXPECT_NEAR(scored.score, c.score, 1e-5);
        }
        EXPECT_EQ(scored.startFrame, c.from);
        EXPECT_EQ(scored.endFrame, c.to);
    }
    // A window without any path keeps the most negative finite float, per token: not −infinity.
    const auto none = spotter.ctcWordSpotConstrained(LogProbMatrix(3, 10, 9), {3, 3}, 0, 2);
    // Two frames are enough for two tokens by length, so this window is searched, but the repeated
    // 3 needs a blank and finds no room for it. The untouched starting value is then divided by
    // the two tokens.
    EXPECT_EQ(none.score, -std::numeric_limits<float>::max() / 2);
    EXPECT_TRUE(spotter.ctcWordSpotConstrained(frames, {}, 0, 10).score == inf);
}

TEST(CtcKeywordSpotter, LogSoftmaxAppliesTemperatureAndBlankBias) {
    // Temperature 2 halves the logits, so the weights are 1 and the square root of 3, giving about
    // 0.366 and 0.634. The bias is taken off the blank after that, so the row no longer sums to
    // one. The empty row is kept so that frame numbers do not shift.
    const auto out = CtcKeywordSpotter::applyLogSoftmax({{0.0f, std::log(3.0f)}, {}}, 1, 2.0f, 0.5f);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[1].empty());
    const float a = std::exp(0.0f), b = std::exp(std::log(3.0f) / 2);
    EXPECT_NEAR(out[0][0], std::log(a / (a + b)), 1e-6);
    EXPECT_NEAR(out[0][1], std::log(b / (a + b)) - 0.5f, 1e-6);
    // Blank 7 lies outside the two-entry row, so no bias is applied and both entries stay at log
    // 0.5.
    EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax({{0.0f, 0.0f}}, 7, 1.0f, 0.5f)[0][0], std::log(0.5f));
}

} // namespace
} // namespace norvox
