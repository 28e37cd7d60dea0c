/*
 * Runs the greedy TDT decoder against scripted fake models and checks its tokens, frame numbers,
 * scores, carried state and number of model calls. A test lists codes for the encoder frames, and
 * the fixture's decode turns them into a 188-frame encoder output and hands it, with a state, to a
 * new decoder. The two models are loaded once for the suite, while the static call log is reset
 * before each test. Decodes that share a state depend on their order, since the time jump, last
 * token and hidden state left by one decide how the next begins.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/TDT/TdtDecoderV3.hpp"
#include "platform/core/CancellationError.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

using testsupport::tdt::FakeCallLog;
using testsupport::tdt::FrameCode;
using Frames = std::vector<std::optional<FrameCode>>;

// Used where a blank must carry its own duration bin; a std::nullopt frame is a plain blank that
// moves the search by one frame.
constexpr int jointBlank = 8192;

// The bin is an index into the configured duration bins, not a duration. Under the default
// configuration bin 1 lasts one frame. The two empty fields leave out a second token at the same
// frame and a rival top-K candidate.
std::optional<FrameCode> token(int id, int bin = 1, float probability = 0.9f) {
    return FrameCode{id, bin, probability, std::nullopt, std::nullopt};
}

// Decoder and joint of a v3-family fake bundle with two top-K candidates, shared by the suite.
class GreedyDecodingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testsupport::TempDir();
        testsupport::tdt::TdtBundleSpec spec;
        spec.topK = 2;
        testsupport::tdt::writeTdtBundle(folder_->path(), spec);
        decoder_ = platform::coreml::MLModel::load(*folder_ / "Decoder.mlmodelc");
        joint_ = platform::coreml::MLModel::load(*folder_ / "JointDecisionv3.mlmodelc");
    }
    static void TearDownTestSuite() {
        // The models were loaded from this folder, so the fixture gives up its references before
        // the folder is deleted.
        decoder_.reset();
        joint_.reset();
        delete folder_;
    }
    void SetUp() override { FakeCallLog::reset(); }
    // reset() clears the recorded frames but not the recording switch, as the second half of
    // GoldenTrace shows, so the switch has to be turned off here.
    void TearDown() override { FakeCallLog::setRecordingFrames(false); }

    // Frames past the end of the list act as blanks, and audioFrames says how many of the 188 are
    // searched. Because the decoder is new on each call, whatever a later call continues from has
    // to come through state, which is updated in place.
    TdtHypothesis decode(const Frames& frames, std::int64_t audioFrames, TdtDecoderState& state,
                         const TdtDecodeOptions& options = {}, const ASRConfig& config = ASRConfig::defaultValue()) {
        TdtDecoderV3 decoder(config);
        return decoder.decodeWithTimings(testsupport::tdt::scriptedEncoderOutput(frames, 188), 188, audioFrames,
                                         *decoder_, *joint_, state, options);
    }

    static testsupport::TempDir* folder_;
    static std::shared_ptr<platform::coreml::MLModel> decoder_;
    static std::shared_ptr<platform::coreml::MLModel> joint_;
};

testsupport::TempDir* GreedyDecodingTest::folder_ = nullptr;
std::shared_ptr<platform::coreml::MLModel> GreedyDecodingTest::decoder_;
std::shared_ptr<platform::coreml::MLModel> GreedyDecodingTest::joint_;

// Tokens 7 and 9 last one frame each and their probabilities add up to the score, 0.9 + 0.9 = 1.8.
// The search stops at frame 5 of 5, which leaves a time jump of 5 - 5 = 0.
TEST_F(GreedyDecodingTest, GoldenTrace) {
    auto state = TdtDecoderState::make(2);
    FakeCallLog::setRecordingFrames(true);
    const auto hypothesis = decode({token(7), std::nullopt, token(9)}, 5, state);
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{7, 9}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(hypothesis.tokenDurations, (std::vector<std::int64_t>{1, 1}));
    EXPECT_FLOAT_EQ(hypothesis.score, 1.8f);
    EXPECT_EQ(FakeCallLog::jointFrames(), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(FakeCallLog::decoderRuns(), 3); // priming, then one after each token
    EXPECT_EQ(state.lastToken, 9);
    EXPECT_EQ(state.timeJump, 0);
    EXPECT_EQ(state.predictorOutput, nullptr);
    EXPECT_EQ(state.hiddenState->value(0), 3); // the fake counts its runs in the state
    EXPECT_EQ(hypothesis.decState->hiddenState, state.hiddenState);

    // The carried state continues at frame 25, with one decoder run on the carried token first.
    FakeCallLog::reset();
    // The blanks put token 11 at index 25. A search that began earlier would find it too, so the
    // first joint frame is checked as well as the timestamp.
    Frames later(25, std::nullopt);
    later.push_back(token(11));
    const auto next = decode(later, 27, state);
    EXPECT_EQ(FakeCallLog::jointFrames().front(), 25);
    EXPECT_EQ(next.ySequence, (std::vector<int>{11}));
    EXPECT_EQ(next.timestamps, (std::vector<std::int64_t>{25}));
    EXPECT_EQ(FakeCallLog::decoderRuns(), 2);
}

// An override beats the frame that the time jump would give. Without a time jump the adjustment
// itself is the start; with one the two are added and held at zero, so 3 + 2 gives 5 and 3 - 10
// gives 0. A jump of 0 with no adjustment is a special case that starts at 25.
TEST_F(GreedyDecodingTest, StartFrames) {
    struct Case {
        std::optional<std::int64_t> timeJump;
        std::int64_t adjustment;
        std::optional<std::int64_t> override;
        std::int64_t firstFrame;
    };
    const Case cases[] = {
        {std::nullopt, 4, std::nullopt, 4},
        {0, 0, std::nullopt, 25},
        {3, -10, std::nullopt, 0},
        {3, 2, std::nullopt, 5},
        {0, 0, 7, 7},
    };
    for (const auto& c : cases) {
        auto state = TdtDecoderState::make(2);
        state.timeJump = c.timeJump;
        FakeCallLog::reset();
        FakeCallLog::setRecordingFrames(true);
        TdtDecodeOptions options;
        options.contextFrameAdjustment = c.adjustment;
        options.initialTimeIndexOverride = c.override;
        // The 40 frames must exceed the largest expected start, 25, because a start at or past the
        // end makes no joint call.
        decode({}, 40, state, options);
        ASSERT_FALSE(FakeCallLog::jointFrames().empty());
        EXPECT_EQ(FakeCallLog::jointFrames().front(), c.firstFrame) << c.adjustment;
    }
}

TEST_F(GreedyDecodingTest, EarlyExitsLeaveTheStateAlone) {
    auto state = TdtDecoderState::make(2);
    // Recomputing the jump on the first exit would give 10 - 10 = 0, so a preset 4 shows whether
    // the field was touched.
    state.timeJump = 4;
    const auto hidden = state.hiddenState;
    EXPECT_TRUE(decode({token(7)}, 10, state, {.initialTimeIndexOverride = 10}).ySequence.empty());
    TdtDecoderV3 decoder(ASRConfig::defaultValue());
    // Called directly because the fixture's decode fixes the encoder length at 188, and this exit
    // needs a length of 1.
    const auto tooShort = decoder.decodeWithTimings(testsupport::tdt::scriptedEncoderOutput({token(7)}, 188), 1, 10,
                                                    *decoder_, *joint_, state);
    EXPECT_TRUE(tooShort.ySequence.empty());
    EXPECT_EQ(FakeCallLog::jointRuns() + FakeCallLog::decoderRuns(), 0);
    EXPECT_EQ(state.timeJump, 4);
    EXPECT_EQ(state.hiddenState, hidden);
}

TEST_F(GreedyDecodingTest, AllBlankWindowKeepsLastToken) {
    auto state = TdtDecoderState::make(2);
    state.lastToken = 5;
    // The joint visits frames 0 and 1, then 1 + 3 = 4 up to 9, which makes eight calls for ten
    // frames. With no token in the window, the carried token 5 has to survive for the next one.
    const auto hypothesis =
        decode({std::nullopt, FrameCode{jointBlank, 3, 0.8f, std::nullopt, std::nullopt}}, 10, state);
    EXPECT_TRUE(hypothesis.ySequence.empty());
    EXPECT_EQ(state.lastToken, 5);
    EXPECT_EQ(state.timeJump, 0);
    EXPECT_EQ(FakeCallLog::jointRuns(), 8); // the loud blank at frame 1 jumps over frames 2 and 3
}

TEST_F(GreedyDecodingTest, TwoZeroDurationTokensAtOneFrame) {
    auto state = TdtDecoderState::make(2);
    // Token 7 has duration 0 and holds the search at frame 0, where the fourth field supplies
    // token 8. Token 8 is recorded with duration 1, and 9 follows from frame 1.
    const auto hypothesis = decode({FrameCode{7, 0, 0.9f, 8, std::nullopt}, token(9)}, 4, state);
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<std::int64_t>{0, 0, 1}));
    EXPECT_EQ(hypothesis.tokenDurations, (std::vector<std::int64_t>{0, 1, 1}));
}

TEST_F(GreedyDecodingTest, OneSymbolPerStepMovesPastTheToken) {
    auto state = TdtDecoderState::make(2);
    TdtConfig tdt;
    // A single token already reaches this limit, which pushes the search one frame beyond the
    // token's own duration: 0 + 1 + 1 = 2, so token 8 is passed over.
    tdt.maxSymbolsPerStep = 1;
    FakeCallLog::setRecordingFrames(true);
    const auto hypothesis = decode({token(7), token(8), token(9)}, 6, state, {}, ASRConfig({.tdtConfig = tdt}));
    // Each token moves the search to t + advance + 1: frame 1 is never visited.
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{7, 9}));
    EXPECT_EQ(FakeCallLog::jointFrames().at(1), 2);
}

TEST_F(GreedyDecodingTest, TheTokenAfterTheLimitEndsTheWindow) {
    Frames frames;
    for (int i = 0; i < 160; ++i)
        frames.push_back(token(100 + i));
    auto state = TdtDecoderState::make(2);
    // The limit of 150 counts suppressed tokens too: frames 0 to 4 give five suppressed tokens and
    // 145 are emitted. The last one recorded is 100 + 149 = 249.
    const auto hypothesis = decode(frames, 188, state, {.emitTokensAfterGlobalFrame = 5});
    EXPECT_EQ(hypothesis.ySequence.size() + hypothesis.suppressedTokens.size(), 150u);
    EXPECT_EQ(hypothesis.suppressedTokens.size(), 5u);
    EXPECT_EQ(hypothesis.lastToken, 249);
    EXPECT_EQ(state.lastToken, 249); // the 151st token (250) was not recorded
    // Token 250 at frame 150 had already moved the search to 151 when the window ended. The
    // negative jump of -37 is the audio left undecoded.
    EXPECT_EQ(state.timeJump, 151 - 188);
}

TEST_F(GreedyDecodingTest, TokensBeforeTheEmitFrameAreSuppressed) {
    Frames frames(15, std::nullopt);
    frames[5] = token(7);
    frames[12] = token(9, 1, 0.5f);
    auto state = TdtDecoderState::make(2);
    // The comparison uses global frames: 90 + 5 = 95 lies before 100 and is suppressed, while 90 +
    // 12 = 102 is emitted. Only the emitted token adds to the score.
    const auto hypothesis = decode(frames, 20, state, {.globalFrameOffset = 90, .emitTokensAfterGlobalFrame = 100});
    EXPECT_EQ(hypothesis.suppressedTokens, (std::vector<int>{7}));
    EXPECT_EQ(hypothesis.suppressedTimestamps, (std::vector<std::int64_t>{95}));
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{9}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<std::int64_t>{102}));
    EXPECT_FLOAT_EQ(hypothesis.score, 0.5f);
    EXPECT_EQ(FakeCallLog::decoderRuns(), 3); // suppressed tokens advance the decoder too
}

TEST_F(GreedyDecodingTest, TailPassOfTheLastWindow) {
    // A token at the last frame advances past the window: only the tail pass records it.
    for (const bool last : {false, true}) {
        auto state = TdtDecoderState::make(2);
        // Frame 3 plus duration 1 reaches the end of the four frames. The timestamp of the tail
        // token is global, 50 + 3 = 53.
        const auto hypothesis = decode({std::nullopt, std::nullopt, std::nullopt, token(7)}, 4, state,
                                       {.isLastChunk = last, .globalFrameOffset = 50});
        if (!last) {
            EXPECT_TRUE(hypothesis.ySequence.empty());
            EXPECT_EQ(state.timeJump, 0);
            continue;
        }
        EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{7}));
        EXPECT_EQ(hypothesis.timestamps, (std::vector<std::int64_t>{53}));
        // No window follows the last chunk, so the jump is cleared instead of being set to 0,
        // which would mean a start at frame 25.
        EXPECT_FALSE(state.timeJump.has_value());
        EXPECT_EQ(state.lastToken, 7);
    }
}

TEST_F(GreedyDecodingTest, PunctuationEndClearsTheCachedOutput) {
    auto state = TdtDecoderState::make(2);
    state.lastToken = 3;
    state.predictorOutput = std::make_shared<platform::coreml::MLMultiArray>(
        platform::coreml::MLMultiArray::Shape{1, 640, 1}, platform::coreml::MLMultiArrayDataType::float32);
    // The options hold only a pointer, so the set has to outlive the decode call.
    const TokenIdSet punctuation{9};
    decode({token(7), token(9)}, 4, state, {.punctuationTokenIds = &punctuation});
    EXPECT_EQ(state.lastToken, 9);
    EXPECT_EQ(state.predictorOutput, nullptr);
    EXPECT_EQ(FakeCallLog::decoderRuns(), 2); // the cached output serves the first step: no priming
}

TEST_F(GreedyDecodingTest, FailedOrCancelledDecodeLeavesTheStateAsItWas) {
    auto state = TdtDecoderState::make(2);
    decode({token(7)}, 3, state);
    const auto hidden = state.hiddenState;
    // The value is kept along with the pointer, because a decoder that wrote into the shared array
    // in place would pass the pointer check alone.
    const auto before = hidden->value(0);
    const auto timeJump = state.timeJump;

    // With two bins, index 3 of token 9 is out of range while index 1 of token 8 still works. Both
    // failing calls override the start with 0, since the carried jump of 0 would begin at frame
    // 25, past the scripted tokens.
    TdtConfig narrowBins;
    narrowBins.durationBins = {0, 1};
    // The bad bin comes after a token has advanced the decoder.
    EXPECT_THROW(decode({token(8), token(9, 3)}, 30, state, {.initialTimeIndexOverride = 0},
                        ASRConfig({.tdtConfig = narrowBins})),
                 ASRError);
    platform::CancellationToken cancellation;
    cancellation.cancel();
    EXPECT_THROW(decode({token(8)}, 30, state, {.initialTimeIndexOverride = 0, .cancellation = cancellation}),
                 platform::CancellationError);
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(hidden->value(0), before);
    EXPECT_EQ(state.timeJump, timeJump);
    EXPECT_EQ(state.lastToken, 7);
}

// Without a time jump the adjustment is not held at zero as it is in StartFrames, so -2 reaches
// the frame lookup and fails there.
TEST_F(GreedyDecodingTest, NegativeStartFailsAtTheFrameView) {
    auto state = TdtDecoderState::make(2);
    EXPECT_THROW(decode({token(7)}, 3, state, {.contextFrameAdjustment = -2}), ASRError);
}

TEST_F(GreedyDecodingTest, LanguageHintsReplaceTokens) {
    TokenVocabulary vocabulary{
        {7, "\u2581hello"}, {20, "\u2581\u043f\u0440\u0438"}, {506, "\u2581the"}, {30, "\u2581le"}, {9, "\u2581ok"}};
    struct Case {
        std::optional<Language> language;
        int token;
        int alternative;
        int expected;
    };
    const Case cases[] = {
        {Language::russian, 7, 20, 20},  // a Latin piece under a Russian hint: the Cyrillic candidate
        {Language::russian, 7, 9, 7},    // no Cyrillic candidate: stays
        {Language::english, 7, 20, 7},   // Latin hint, Latin piece: stays
        {Language::french, 506, 30, 30}, // blocklisted under French: the Latin candidate off the list
        {Language::english, 506, 30, 506}, {std::nullopt, 7, 20, 7},
    };
    for (const auto& c : cases) {
        auto state = TdtDecoderState::make(2);
        const auto hypothesis = decode({FrameCode{c.token, 1, 0.9f, std::nullopt, c.alternative}}, 3, state,
                                       {.language = c.language, .vocabulary = &vocabulary});
        ASSERT_EQ(hypothesis.ySequence.size(), 1u);
        EXPECT_EQ(hypothesis.ySequence[0], c.expected) << c.token << " " << c.alternative;
        // A replacement takes its softmax share of the two candidates, with its logit one below
        // the top: 0.3679 / 1.3679, about 0.269. A token that stays keeps its 0.9.
        const float share = static_cast<float>(std::exp(-1.0) / (1.0 + std::exp(-1.0)));
        EXPECT_FLOAT_EQ(hypothesis.tokenConfidences[0], c.expected == c.token ? 0.9f : share);
    }
    // A hint without a vocabulary asks for top-K outputs and changes nothing.
    auto state = TdtDecoderState::make(2);
    const auto plain = decode({FrameCode{7, 1, 0.9f, std::nullopt, 20}}, 3, state, {.language = Language::russian});
    EXPECT_EQ(plain.ySequence, (std::vector<int>{7}));
}

} // namespace
} // namespace norvox
