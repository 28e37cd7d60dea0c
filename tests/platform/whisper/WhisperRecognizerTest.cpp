/*
 * Compares the tokens, segments, times and languages that recognition yields with a plain
 * reference computation over the same generated model. A test calls load() first, which writes the
 * model and builds the recognizer from it, and may call it again with another config. expected()
 * then encodes one window and picks the best allowed token step by step, and the test compares
 * these tokens with the recognizer's. Several tests copy or zero word embeddings so that one
 * decoding rule decides the outcome, and some count log messages to see how often a window was
 * decoded.
 */
#include "platform/whisper/WhisperRecognizer.hpp"

#include "platform/whisper/WhisperMel.hpp"
#include "tests/platform/whisper/NoiseSamples.hpp"
#include "tests/platform/whisper/RuntimeLogCapture.hpp"
#include "tests/platform/whisper/WhisperReference.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TinyWhisperModel.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <cmath>
#include <random>

using namespace platform::whisper;
using testsupport::TinyWhisperConfig;
using testsupport::TinyWhisperModel;

namespace {

// Of the default words, 13 "(", 14 " [", 15 "♪" and 16 " -" are non-speech and 1 is the blank.
const std::vector<int> defaultNonSpeech{13, 14, 15, 16};

// Settings under which the recognizer should choose the very tokens that expected() computes: no
// second try at a higher temperature, and the non-speech tokens barred as in the default list
// there.
FullParams greedyParams(const std::string& language, bool translate = false) {
    FullParams params;
    params.language = language;
    params.translate = translate;
    params.temperatureInc = 0.0f; // plain greedy: no fallback
    params.suppressNst = true;
    params.printProgress = false;
    params.nThreads = 2;
    return params;
}

// Holds one generated model in two forms, the generator's tensors for the reference and the
// recognizer loaded from the written file. Both must come from the same load(), or the comparison
// means nothing.
class WhisperRecognizerTest : public ::testing::Test {
protected:
    // Takes the config by value, so the change to the scale does not reach the caller's copy. A
    // second call overwrites the file and replaces both the generator and the recognizer.
    void load(TinyWhisperConfig config) {
        config.wordEmbeddingScale = 2.0f; // the words with text win often, so the rules matter
        file_ = std::make_unique<TinyWhisperModel>(config);
        file_->write(dir_ / "m.bin");
        recognizer_ = std::make_unique<WhisperRecognizer>(WhisperModel::load(dir_ / "m.bin"));
    }

    // The window's encoder output computed plainly from the runtime's (separately tested) mel.
    reference::Matrix encodedWindow(std::span<const float> samples, int window) const {
        const auto& h = file_->hparams();
        platform::accelerate::ComputePool pool(1);
        // The padding is one whole window of silence, 2 * 8 * 160 = 2560 samples at a context of
        // 8, so a window that starts inside the audio always has all its frames.
        const auto mel = WhisperMel::compute(file_->melFilters(), h.nMels, samples, 2 * h.nAudioCtx * 160, pool);
        return reference::encode(*file_,
                                 mel.data.data() + static_cast<std::size_t>(window) * 2 * h.nAudioCtx * h.nMels);
    }

    // Greedy tokens of a window with the rules: text tokens only, no non-speech token, and
    // neither a blank nor the end first.
    reference::Greedy expected(std::span<const float> samples, int window, const std::vector<int>& prompt,
                               const std::vector<int>& nonSpeech = defaultNonSpeech) const {
        // Taken from the loaded model because it differs by vocabulary: 50256 for English-only
        // models, 50257 for the others.
        const int eot = recognizer_->model().vocabulary().eot();
        const auto& words = file_->config().words;
        // The step counts the tokens already chosen, so 0 is the first one. Everything above the
        // end token, which includes languages, tasks and timestamps, is barred at every step.
        auto allowed = [&](int token, int step) {
            if (token == eot) return step > 0;
            if (token > eot) return false;
            if (step == 0 && token < static_cast<int>(words.size()) && words[token] == " ") return false;
            return std::find(nonSpeech.begin(), nonSpeech.end(), token) == nonSpeech.end();
        };
        auto greedy = reference::greedy(*file_, encodedWindow(samples, window), prompt, eot, textTokenLimit(), allowed);
        // With two nearly equal logits, rounding alone could make the recognizer pick the other
        // token. This is an EXPECT because an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_GT(greedy.smallestMargin, 1e-3) << "a near tie makes the comparison meaningless; change the seed";
        return greedy;
    }

    // Text tokens a window may hold.
    int textTokenLimit() const { return file_->hparams().nTextCtx / 2 - 4; }

    // Declared first and so destroyed last, after the recognizer that was loaded from a file in
    // it.
    testsupport::TempDir dir_;
    std::unique_ptr<TinyWhisperModel> file_;
    std::unique_ptr<WhisperRecognizer> recognizer_;
};

} // namespace

// The other tests take the default list as given; this one ties it to what the recognizer finds in
// the vocabulary.
TEST_F(WhisperRecognizerTest, FindsTheBlankAndNonSpeechTokensByText) {
    load({});
    EXPECT_EQ(recognizer_->blankTokens(), std::vector<int>{1});
    EXPECT_EQ(recognizer_->nonSpeechTokens(), defaultNonSpeech);
}

// Both windows are expected to start from the same prompt, so no text of the first window is
// carried into the second.
TEST_F(WhisperRecognizerTest, GreedyDecodingOfEachWindowMatchesThePlainComputation) {
    load({});
    // 28 frames: a full 16-frame window and a partial one.
    const auto samples = noiseSamples(4400, 11);
    const int sot = 50258, transcribe = 50359, translate = 50358, noTimestamps = 50363;
    struct Case {
        const char* language;
        bool translate;
        int languageToken; // 0: the detected one
    };
    // Languages start at 50259, so "ru", language 4, is 50263.
    const Case cases[] = {{"en", false, 50259}, {"ru", false, 50263}, {"ru", true, 50263}, {"auto", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + (c.translate ? " translate" : ""));
        const auto result = recognizer_->run(greedyParams(c.language, c.translate), samples);
        int languageToken = c.languageToken;
        if (languageToken == 0) {
            // Detection looks at the first window with the start token as the whole prompt and
            // takes the likeliest of the 99 language tokens, 50259 to 50357. The language found
            // then serves both windows.
            const auto logits = reference::logits(*file_, encodedWindow(samples, 0), {sot});
            languageToken =
                static_cast<int>(std::max_element(logits.begin() + 50259, logits.begin() + 50358) - logits.begin());
        }
        EXPECT_EQ(result.languageId, languageToken - 50259);
        const std::vector<int> prompt{sot, languageToken, c.translate ? translate : transcribe, noTimestamps};
        ASSERT_EQ(result.segments.size(), 2u);
        for (int window = 0; window < 2; ++window) {
            const auto& segment = result.segments[static_cast<std::size_t>(window)];
            EXPECT_EQ(segment.tokens, expected(samples, window, prompt).tokens) << "window " << window;
        }
        // A frame is 10 ms: the second window starts at frame 16 and ends with the audio at frame
        // 28, not at the end of the padded window.
        EXPECT_DOUBLE_EQ(result.segments[1].start, 0.16);
        EXPECT_DOUBLE_EQ(result.segments[1].end, 0.28);
    }
}

// The run on one thread is compared with the reference and the run on three threads with that one,
// so a failure shows whether the arithmetic or the splitting of work is at fault.
TEST_F(WhisperRecognizerTest, EveryStoredTypeDecodesAsThePlainComputationOnAnyThreadCount) {
    const std::pair<const char*, std::int32_t> types[] = {{"f32", 0},  {"f16", 1},  {"q4_0", 2}, {"q4_1", 3},
                                                          {"q5_0", 6}, {"q5_1", 7}, {"q8_0", 8}};
    const auto samples = noiseSamples(4400, 12);
    for (const auto& [name, type] : types) {
        SCOPED_TRACE(name);
        TinyWhisperConfig config; // width 32 for whole blocks, scaled to amplify as at width 16
        config.hparams = {51865, 8, 32, 2, 2, 16, 32, 2, 2, 80, type};
        config.matrixType = type;
        config.weightScale = 0.5f / std::sqrt(2.0f);
        load(config);
        auto params = greedyParams("en");
        params.nThreads = 1;
        const auto single = recognizer_->run(params, samples);
        params.nThreads = 3;
        const auto threaded = recognizer_->run(params, samples);
        ASSERT_EQ(single.segments.size(), 2u);
        ASSERT_EQ(threaded.segments.size(), 2u);
        for (int window = 0; window < 2; ++window) {
            const auto& tokens = single.segments[static_cast<std::size_t>(window)].tokens;
            EXPECT_EQ(tokens, expected(samples, window, {50258, 50259, 50359, 50363}).tokens) << "window " << window;
            EXPECT_EQ(threaded.segments[static_cast<std::size_t>(window)].tokens, tokens) << "window " << window;
        }
    }
}

// Loads twice. The first model shows which word wins the first step; the second adds blanks that
// would beat that word if they were allowed there.
TEST_F(WhisperRecognizerTest, ABlankNeverStartsASegment) {
    TinyWhisperConfig config;
    config.words = {"a", " ", " ", " ", " ", " ", " ", " ", " ", " ", "b", "c"};
    load(config);
    const auto samples = noiseSamples(2000, 2);
    const std::vector<int> prompt{50258, 50259, 50359, 50363};
    // The blanks (1 to 9) copy the likeliest first word, scaled up (each by its own factor, so
    // they do not tie), so they dominate; the first step's logits of the other tokens do not
    // change, as the prompt has no blank.
    const auto first = reference::logits(*file_, encodedWindow(samples, 0), prompt);
    int likeliest = 0;
    // Starts at 10 to leave out the blanks, with word 0 as the first candidate, and stops before
    // the end token, 50257.
    for (int t = 10; t < 50257; ++t) {
        if (first[static_cast<std::size_t>(t)] > first[static_cast<std::size_t>(likeliest)]) likeliest = t;
    }
    for (int blank = 1; blank <= 9; ++blank)
        config.embeddingCopies[blank] = {likeliest, 1.5f + 0.1f * static_cast<float>(blank)};
    load(config);
    const auto result = recognizer_->run(greedyParams("en"), samples);
    ASSERT_EQ(result.segments.size(), 1u);
    const auto& tokens = result.segments[0].tokens;
    // The list of non-speech tokens is empty because this vocabulary has no symbols; the default
    // ids 13 to 16 have no text here and are not barred.
    EXPECT_EQ(tokens, expected(samples, 0, prompt, {}).tokens);
    ASSERT_GE(tokens.size(), 2u);
    EXPECT_EQ(tokens[0], likeliest);
    const auto blank = [](int token) { return token >= 1 && token <= 9; };
    // Blanks do come later, which shows that they are barred from the first place only and that
    // they were strong enough to have taken it.
    EXPECT_TRUE(std::any_of(tokens.begin() + 1, tokens.end(), blank)) << ::testing::PrintToString(tokens);
}

TEST_F(WhisperRecognizerTest, TheEndNeverComesFirst) {
    TinyWhisperConfig config;
    config.embeddingCopies[50257] = {8, 1.5f}; // the end token outscores word 8, the likeliest
    load(config);
    const auto samples = noiseSamples(2000, 2);
    const std::vector<int> prompt{50258, 50259, 50359, 50363};
    const auto first = reference::logits(*file_, encodedWindow(samples, 0), prompt);
    // Without this the rule would not be tested. The range covers the text tokens and the end
    // token; the tokens above are barred anyway.
    ASSERT_EQ(std::max_element(first.begin(), first.begin() + 50258) - first.begin(), 50257)
        << "the end must be likeliest";
    const auto result = recognizer_->run(greedyParams("en"), samples);
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].tokens, expected(samples, 0, prompt).tokens);
}

TEST_F(WhisperRecognizerTest, NonSpeechTokensAreSuppressedOnRequest) {
    TinyWhisperConfig config;
    // Symbols dominate. Only a listed symbol, bare or after a space, is non-speech: texts that
    // merely begin with one, a note's first bytes and the plain "-" and "'" inside words are speech.
    config.words = {"a",   "(",  " [", "♪",    "((",   " -",   "\xe2\x99", "-",  "'",  " '", "b",
                    " ♫♫", "♪♪", "c",  " ♪♪♪", "♪♪♪♪", "♪ la", " ♯",       "[[", "♪(", "d"};
    load(config);
    // The ids are positions in the list of words. Two or three equal notes count as symbols, as in
    // 12 and 14, but four in a row (15), a note with a bracket (19) and the doubled note of
    // another kind (11) do not.
    const std::vector<int> symbols{1, 2, 3, 4, 5, 9, 12, 14, 17, 18};
    EXPECT_EQ(recognizer_->nonSpeechTokens(), symbols);
    const auto samples = noiseSamples(2000, 2);
    auto params = greedyParams("en");
    const auto suppressed = recognizer_->run(params, samples);
    ASSERT_EQ(suppressed.segments.size(), 1u);
    EXPECT_EQ(suppressed.segments[0].tokens, expected(samples, 0, {50258, 50259, 50359, 50363}, symbols).tokens);
    params.suppressNst = false;
    const auto plain = recognizer_->run(params, samples);
    ASSERT_EQ(plain.segments.size(), 1u);
    EXPECT_EQ(plain.segments[0].tokens, expected(samples, 0, {50258, 50259, 50359, 50363}, {}).tokens);
    // Had both runs given the same tokens, the symbols would not have been in play and the checks
    // above would not show that the option works.
    EXPECT_NE(plain.segments[0].tokens, suppressed.segments[0].tokens);
}

TEST_F(WhisperRecognizerTest, TailsOf100MillisecondsOrLessAreNotDecoded) {
    load({}); // windows of 16 frames (2560 samples)
    struct Case {
        std::size_t samples;
        std::size_t segments;
    };
    // 160 samples a frame: 400 samples are 3 frames, 1600 are 10, 1601 are 11.
    const Case cases[] = {{1, 0}, {400, 0}, {1600, 0}, {1601, 1}, {2560 + 1600, 1}, {2560 + 1601, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto result = recognizer_->run(greedyParams("en"), noiseSamples(c.samples, 8));
        EXPECT_EQ(result.segments.size(), c.segments);
    }
    // Automatic language with nothing decoded detects nothing.
    EXPECT_EQ(recognizer_->run(greedyParams("auto"), noiseSamples(400, 8)).languageId, -1);
}

TEST_F(WhisperRecognizerTest, ThirtySecondWindowsLeaveA50MillisecondTailAlone) {
    TinyWhisperConfig config;
    config.hparams.nAudioCtx = 1500; // 30 s windows
    load(config);
    // A window is 2 * 1500 = 3000 frames. 30.05 s leaves 5 frames, below the limit, and 30.2 s
    // leaves 20, which are decoded.
    const std::pair<double, std::size_t> cases[] = {{30.05, 1}, {30.2, 2}};
    for (const auto& [seconds, segments] : cases) {
        SCOPED_TRACE(seconds);
        const auto result =
            recognizer_->run(greedyParams("en"), noiseSamples(static_cast<std::size_t>(seconds * 16000), 6));
        ASSERT_EQ(result.segments.size(), segments);
        // The end stays at 30 s in both cases: a dropped tail does not lengthen the segment before
        // it.
        EXPECT_DOUBLE_EQ(result.segments[0].end, 30.0);
    }
}

TEST_F(WhisperRecognizerTest, AWindowWithoutAnEndWithinTheTokenLimitFallsBack) {
    TinyWhisperConfig config;
    config.embeddingCopies[50257] = {0, 0.0f}; // the end token's logit is 0: the words outscore it
    load(config);
    // Half of the context of 16 less 4 gives 4, the number that the log messages below contain.
    ASSERT_EQ(textTokenLimit(), 4);
    const auto samples = noiseSamples(2000, 2);
    const auto greedy = expected(samples, 0, {50258, 50259, 50359, 50363});
    ASSERT_EQ(greedy.tokens.size(), 4u) << "greedy decoding must reach the limit";
    struct Case {
        float temperatureInc;
        bool fallsBack;
    };
    // With a step of 0.2 there is a next temperature to try; with 0 there is none, so the failed
    // result is kept.
    for (const auto& c : {Case{0.2f, true}, Case{0.0f, false}}) {
        SCOPED_TRACE(c.temperatureInc);
        // A new capture for each case, so that the counts do not add up.
        RuntimeLogCapture log;
        auto params = greedyParams("en");
        params.temperatureInc = c.temperatureInc;
        params.logprobThold = -1e9f; // only the limit can fail a window
        const auto result = recognizer_->run(params, samples);
        const char* kept = "failed at temperature 0.00 (no end within 4 tokens), kept";
        const char* again = "failed at temperature 0.00 (no end within 4 tokens), trying again";
        // The text names temperature 0.00, so failures at higher temperatures are not counted and
        // one window gives at most one match.
        EXPECT_EQ(log.containing(again).size(), c.fallsBack ? 1u : 0u);
        EXPECT_EQ(log.containing(kept).size(), c.fallsBack ? 0u : 1u);
        ASSERT_EQ(result.segments.size(), 1u);
        // A retry at a higher temperature need not choose the greedy tokens, so with fallback only
        // the limit is checked.
        if (!c.fallsBack) {
            EXPECT_EQ(result.segments[0].tokens, greedy.tokens);
        }
        EXPECT_LE(result.segments[0].tokens.size(), 4u);
    }
}

// Such a model has no use for a language or task token. The prompt is just the start and
// no-timestamps tokens, the result reports language 0, and the ignored request is logged once.
TEST_F(WhisperRecognizerTest, EnglishOnlyModelsIgnoreLanguageAndTask) {
    TinyWhisperConfig config;
    config.hparams.nVocab = 51864;
    load(config);
    RuntimeLogCapture log;
    const auto samples = noiseSamples(2000, 5);
    const auto result = recognizer_->run(greedyParams("ru", true), samples);
    EXPECT_EQ(result.languageId, 0);
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].tokens, expected(samples, 0, {50257, 50362}).tokens);
    EXPECT_EQ(log.containing("English-only").size(), 1u);
}

TEST_F(WhisperRecognizerTest, LanguagesOutsideTheModelAreRefused) {
    load({});
    const auto samples = noiseSamples(1000, 1);
    EXPECT_THROW(recognizer_->run(greedyParams("xx"), samples), WhisperUnknownLanguage);
    // This language has id 99, the hundredth, so it exists only with the vocabulary of 51866
    // tokens, loaded below.
    EXPECT_THROW(recognizer_->run(greedyParams("yue"), samples), WhisperUnknownLanguage); // 99 languages only
    TinyWhisperConfig larger;
    larger.hparams.nVocab = 51866;
    load(larger);
    EXPECT_EQ(recognizer_->run(greedyParams("yue"), samples).languageId, 99);
}

TEST_F(WhisperRecognizerTest, FallbackIsDeterministicAndSilenceIsSkipped) {
    load({});
    RuntimeLogCapture log;
    const auto samples = noiseSamples(2000, 9);
    auto params = greedyParams("en");
    params.temperatureInc = 0.2f;
    params.logprobThold = 0.0f; // every candidate fails: all six temperatures run
    const auto first = recognizer_->run(params, samples);
    // The temperatures are 0, 0.2, 0.4, 0.6, 0.8 and 1.0. The last one fails as well, but its
    // result still becomes a segment.
    EXPECT_EQ(log.containing("failed at temperature").size(), 6u);
    const auto second = recognizer_->run(params, samples);
    ASSERT_EQ(first.segments.size(), 1u);
    ASSERT_EQ(second.segments.size(), 1u);
    // Retries at higher temperatures must repeat exactly from run to run on the same recognizer.
    EXPECT_EQ(first.segments[0].tokens, second.segments[0].tokens);
    EXPECT_FALSE(first.segments[0].tokens.empty());

    // The log probability threshold is still 0 from above, so every candidate also fails that
    // check.
    params.noSpeechThold = 0.0f; // now every window is silence
    EXPECT_TRUE(recognizer_->run(params, samples).segments.empty());
}

// Counts the decodes for odd starts and steps, each of which must end in a finite number of tries
// and still leave one segment.
TEST_F(WhisperRecognizerTest, TheTemperatureLadderEndsForAnyStartAndStep) {
    load({});
    const auto samples = noiseSamples(2000, 9);
    struct Case {
        float temperature;
        float temperatureInc;
        std::size_t decodes;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // 0 to 1.0 by 0.25 gives 5 decodes. Adding 1e-30 to 0.5 changes nothing in a float, so there
    // is one. Steps of 1e-4 would take 10001 to reach 1.0, but the ladder stops after 101. A step
    // that is not finite, or a start above 1.0, gives one decode. A start that is not a number
    // gives 6, as a start of 0 does.
    for (const auto& c : {Case{0.0f, 0.25f, 5}, Case{0.5f, 1e-30f, 1}, Case{0.0f, 1e-4f, 101}, Case{0.0f, nan, 1},
                          Case{0.0f, infinity, 1}, Case{1.5f, 0.2f, 1}, Case{nan, 0.2f, 6}}) {
        SCOPED_TRACE(testing::Message() << c.temperature << " + " << c.temperatureInc);
        RuntimeLogCapture log;
        auto params = greedyParams("en");
        params.temperature = c.temperature;
        params.temperatureInc = c.temperatureInc;
        params.logprobThold = 0.0f; // every candidate fails: every temperature runs
        const auto result = recognizer_->run(params, samples);
        EXPECT_EQ(log.containing("failed at temperature").size(), c.decodes);
        EXPECT_EQ(result.segments.size(), 1u);
    }
}

TEST_F(WhisperRecognizerTest, LanguageDetectionAloneAndEmptyAudio) {
    load({});
    const auto samples = noiseSamples(2000, 4);
    auto params = greedyParams("auto");
    // Asks for the language alone, so no segment may come back although the audio is long enough
    // for one.
    params.detectLanguage = true;
    const auto detected = recognizer_->run(params, samples);
    EXPECT_TRUE(detected.segments.empty());
    EXPECT_GE(detected.languageId, 0);
    EXPECT_GT(detected.languageProbability, 0.0f);
    // Detection alone must agree with the language that a full run picks for itself.
    EXPECT_EQ(detected.languageId, recognizer_->run(greedyParams("auto"), samples).languageId);

    // No audio is not an error: the run returns no segments and -1 for the language.
    const auto empty = recognizer_->run(greedyParams("auto"), {});
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_EQ(empty.languageId, -1);
}
