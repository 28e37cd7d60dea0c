/*
 * Exercises two ways in which ChunkProcessor improves a transcript decoded in overlapping windows.
 * Seam repair looks for long holes between merged tokens, measures how much of a hole is louder
 * than a threshold, decodes the loud ones again and splices in what it finds. Arbitration compares
 * token counts, confidences and agreement of three layouts, A, B and C, and picks one. The fixture
 * supplies a recognizer backed by fake models, whose shared call log shows when decoding took
 * place and when it was avoided.
 */
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/ChunkProcessor.hpp"
#include "Norvox/Foundation/Audio/ArrayAudioSampleSource.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using testsupport::tdt::FakeCallLog;
using testsupport::tdt::ScriptedAudio;

// One frame lasts 0.08 s: the seven loud frames counted below come to 0.56 s.
constexpr std::int64_t frameSamples = 1280;

// The length is read before the vector is moved. Inside the constructor call the order of
// evaluating the arguments is not fixed, so size() could run on an emptied vector.
ChunkProcessor processorOver(std::vector<float> samples) {
    const auto total = static_cast<std::int64_t>(samples.size());
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), total,
                          AppLogger("ChunkProcessor"), 2.0, 1280, 0);
}

// Frames of constant level `rms` (a constant signal's RMS is its value).
std::vector<float> frames(std::int64_t count, float rms) {
    return std::vector<float>(static_cast<std::size_t>(count * frameSamples), rms);
}

// The expected values fit 0.3 times the level, held between 0.0005 and 0.008: 0.01 gives 0.003,
// 0.001 would give 0.0003 and is raised, 0.05 would give 0.015 and is lowered. With nothing but
// silence there is no level to follow, and the result is the upper bound.
TEST(SeamGapRepairTest, ThresholdFollowsTheLoudFrames) {
    const std::pair<float, float> cases[] = {{0.01f, 0.003f}, {0.001f, 0.0005f}, {0.05f, 0.008f}};
    for (const auto& [level, threshold] : cases) {
        auto samples = frames(4, level);
        samples.resize(samples.size() + 3 * frameSamples, 0.0f); // digital silence does not count
        samples.resize(samples.size() + 700, 1.0f);              // nor does a partial last frame
        EXPECT_NEAR(processorOver(samples).adaptiveSpeechRmsThreshold(), threshold, 1e-7) << level;
    }
    EXPECT_FLOAT_EQ(processorOver(frames(10, 0)).adaptiveSpeechRmsThreshold(), 0.008f);
}

TEST(SeamGapRepairTest, SpeechIsCountedInWholeFramesAboveTheThreshold) {
    auto samples = frames(3, 0.001f);
    const auto loud = frames(7, 0.1f);
    samples.insert(samples.end(), loud.begin(), loud.end());
    const auto processor = processorOver(samples);
    // All ten frames are whole and seven are loud, 7 * 0.08 = 0.56. Taking one sample off the
    // range makes the tenth frame partial, which leaves six loud ones, 0.48.
    EXPECT_NEAR(processor.speechLikeSeconds(0, 10 * frameSamples, 0.005f), 0.56, 1e-12);
    EXPECT_NEAR(processor.speechLikeSeconds(0, 10 * frameSamples - 1, 0.005f), 0.48, 1e-12);
    EXPECT_EQ(processor.speechLikeSeconds(0, 10 * frameSamples, 0.2f), 0.0);
}

class SeamRepairTest : public ::testing::Test {
protected:
    // Ids 20 and 21 differ only in case, which the duplicate test relies on. Ids without a piece
    // here still decode to text: 30 reads "w30".
    std::shared_ptr<AsrManager> recognizer() {
        auto spec = testsupport::tdt::specFor(AsrModelVersion::v2);
        spec.pieces = {{20, "\u2581The"}, {21, "\u2581the"}, {22, "."}, {23, "cat"}};
        testsupport::tdt::writeTdtBundle(dir_ / "v2", spec);
        return AsrManager::create(ASRConfig(), AsrModels::loadLocal(dir_ / "v2", AsrModelVersion::v2));
    }
    // The call log is shared between tests, so the encoder counts asserted below hold only if it
    // starts from zero.
    void SetUp() override { FakeCallLog::reset(); }

    testsupport::TempHome home_;
    testsupport::TempDir dir_;
};

TEST_F(SeamRepairTest, LoudHoleIsRedecodedAndLogged) {
    // Tokens at frames 2, 10, 12, ... 22 and 30; the merged stream lost 10 to 22.
    ScriptedAudio audio;
    audio.silence(2).token(21).silence(7);
    for (int id = 30; id < 37; ++id)
        audio.token(id).silence();
    audio.silence(6).token(22).silence(40);
    const auto recognizer = this->recognizer();
    const auto processor = processorOver(audio.samples());
    const auto vocabulary = recognizer->vocabulary();
    // The hole starts one frame after the first token, even though that token's last field is 0.
    // It runs from frame 3 to frame 30, which is the 0.24 s to 2.40 s in the log line and well
    // over the 1.5 s minimum.
    const std::vector<ChunkToken> stream{{21, 2, 0.9f, 0}, {22, 30, 0.9f, 1}};
    testsupport::LogCapture log;
    const ChunkProcessor::DecodeContext context{*recognizer, 2, 240000, std::nullopt};
    const auto repaired = processor.repairSeamGaps(stream, context, 1.5, 0.008f,
                                                   ChunkProcessor::spliceSafeTokenIds(vocabulary), vocabulary);
    std::vector<std::pair<std::int64_t, std::int64_t>> found;
    for (const auto& token : repaired)
        found.emplace_back(token.token, token.timestamp);
    EXPECT_EQ(found, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                         {21, 2}, {30, 10}, {31, 12}, {32, 14}, {33, 16}, {34, 18}, {35, 20}, {36, 22}, {22, 30}}));
    EXPECT_TRUE(log.contains("Seam-gap repair: recovered 7 tokens in 0.24s\u20132.40s gap"));
}

TEST_F(SeamRepairTest, GapsThatAreShortOrQuietDecodeNothing) {
    ScriptedAudio audio;
    audio.silence(60).token(30).silence(40);
    const auto recognizer = this->recognizer();
    const auto processor = processorOver(audio.samples());
    const auto vocabulary = recognizer->vocabulary();
    const ChunkProcessor::DecodeContext context{*recognizer, 2, 240000, std::nullopt};
    // Touching tokens, a 17-frame hole and a long hole over silence.
    const std::vector<ChunkToken> stream{{21, 0, 0.9f, 0},  {23, 1, 0.9f, 1},  {21, 2, 0.9f, 1},
                                         {23, 20, 0.9f, 1}, {21, 40, 0.9f, 1}, {23, 55, 0.9f, 1}};
    // The 17-frame hole lasts 1.36 s, under the 1.5 s minimum. The one from frame 21 to 40 lasts
    // 1.52 s but is silent. The only loud frame, 60, lies after the last stream token and so in no
    // hole.
    EXPECT_EQ(processor.repairSeamGaps(stream, context, 1.5, 0.008f, std::nullopt, vocabulary), stream);
    // The unchanged stream alone would not prove this: a decode that found nothing would return
    // the same tokens.
    EXPECT_EQ(FakeCallLog::encoderRuns(), 0);
}

TEST_F(SeamRepairTest, ARedecodedCopyOfTheWordBeforeTheHoleIsDropped) {
    // "The" decoded 6 frames after the stream's "the" repeats it; 7 frames after, it is new.
    for (const auto& [frame, restored] : {std::pair{14, false}, std::pair{15, true}}) {
        SCOPED_TRACE(frame);
        ScriptedAudio audio;
        audio.silence(frame).token(20);
        // The word by itself gives only one loud frame, 0.08 s. These seven bring the hole to 0.64
        // s of sound without adding tokens that would change the expected size.
        for (int i = 0; i < 7; ++i)
            audio.token(1024); // loud frames that decode to blank
        audio.silence(40);
        const auto recognizer = this->recognizer();
        const auto processor = processorOver(audio.samples());
        const auto vocabulary = recognizer->vocabulary();
        const ChunkProcessor::DecodeContext context{*recognizer, 2, 240000, std::nullopt};
        // The hole runs from frame 9 to 45. Its decoded word has id 20 and the stream's has id 21,
        // so the copy can be recognised only by comparing words without regard to case, not by
        // comparing ids.
        const std::vector<ChunkToken> stream{{21, 8, 0.9f, 1}, {30, 45, 0.9f, 1}};
        const auto repaired = processor.repairSeamGaps(stream, context, 1.5, 0.008f, std::nullopt, vocabulary);
        ASSERT_EQ(repaired.size(), restored ? 3u : 2u);
        if (restored) {
            EXPECT_EQ(repaired[1].timestamp, frame);
        }
    }
}

TEST(DualDecodeTest, DecisionTable) {
    using Totals = ChunkProcessor::ProbeTotals;
    struct Case {
        Totals totals;
        char layout;
    };
    // The totals are token counts for A, B and C, confidence sums in the same order, then the
    // number of agreeing tokens, which is divided by A's count. Mean confidence is sum over count:
    // 103.5 / 115 = 0.9 equals A's 90 / 100, while 107 / 115 = 0.9304 is more than 0.03 above it.
    // For B, 82 / 90 = 0.911 beats 0.9, but 81 / 90 only ties and A stays.
    const Case cases[] = {
        {{100, 100, 115, 90, 90, 103.5f, 75}, 'C'}, // C: 15 % more tokens, agreeing, as confident
        {{100, 100, 114, 90, 90, 102.6f, 75}, 'A'}, // C/A below 1.15
        {{100, 100, 115, 90, 90, 103.5f, 74}, 'A'}, // agreement below 0.75
        {{100, 100, 115, 90, 90, 107.0f, 75}, 'A'}, // C more confident by more than 0.03
        {{100, 59, 100, 90, 59, 90, 100}, 'A'},     // B/A below 0.6
        {{100, 90, 100, 90, 82, 90, 100}, 'B'},     // B/A 0.9 and B more confident
        {{100, 91, 100, 90, 90, 90, 100}, 'A'},     // B/A above 0.9
        {{100, 90, 100, 90, 81, 90, 100}, 'A'},     // B not ahead by the margin
        {{0, 0, 0, 0, 0, 0, 0}, 'A'},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChunkProcessor::decideLayout(c.totals).layout, c.layout) << c.totals.countC << " " << c.totals.sumB;
}

TEST(DualDecodeTest, LogLineWritesShortestFloats) {
    // Without tokens a mean confidence is minus infinity and the ratios are 1.0, so no division by
    // zero reaches the log or the choice.
    const ChunkProcessor::ProbeTotals none{};
    EXPECT_EQ(ChunkProcessor::probeLogLine(none, ChunkProcessor::decideLayout(none)),
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
    // B also keeps within the limits of the table, with 2 / 3 of A's tokens and 0.95 against 0.9
    // confidence. C still wins, so it takes precedence over B.
    const ChunkProcessor::ProbeTotals some{3, 2, 4, 2.7f, 1.9f, 3.6f, 3};
    EXPECT_EQ(ChunkProcessor::probeLogLine(some, ChunkProcessor::decideLayout(some)),
              "[dual-decode probe] A=(n=3, conf=0.90000004) B=(n=2, conf=0.95) C=(n=4, conf=0.9) B/A=0.6666667 "
              "C/A=1.3333334 C-agree=1.0 -> C");
}

TEST_F(SeamRepairTest, DualDecodeOfOneChunkProbesNothing) {
    const auto recognizer = this->recognizer();
    ScriptedAudio audio;
    // These 24 frames, 1.92 s, fit in a single window. There is no seam to compare, the totals
    // stay zero and A is the result after one encoder run.
    audio.silence(3).token(30).silence(20);
    const auto processor = processorOver(audio.samples());
    testsupport::LogCapture log;
    std::vector<double> progress;
    const ChunkProcessor::DecodeContext context{*recognizer, 2, 240000, std::nullopt};
    const auto result = processor.processWithDualDecodeArbitration(
        *recognizer, {}, context, std::chrono::steady_clock::now(), [&](double value) { progress.push_back(value); });
    EXPECT_EQ(result.text, "w30");
    EXPECT_EQ(progress, std::vector<double>{1.0});
    EXPECT_EQ(FakeCallLog::encoderRuns(), 1);
    EXPECT_TRUE(log.contains("[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) "
                             "B/A=1.0 C/A=1.0 C-agree=1.0 -> A"));
}

TEST_F(SeamRepairTest, DualDecodeDecodesAtMostTenWindowsBeforeItChooses) {
    const auto recognizer = this->recognizer();
    ScriptedAudio audio;
    // The clip lasts 120 s and has a token every ninth frame. Ids repeat only after 50 tokens, 450
    // frames, which is longer than a window of 240000 samples, so no window holds the same id
    // twice.
    for (int i = 0; i < 1500; ++i)
        i % 9 == 4 ? audio.token(30 + (i / 9) % 50) : audio.silence();
    const auto processor = processorOver(audio.samples());
    std::vector<int> runsAtReport;
    const ChunkProcessor::DecodeContext context{*recognizer, 2, 240000, std::nullopt};
    // The progress callback serves as a probe point: the encoder count at each report shows how
    // many windows had been decoded by then.
    processor.processWithDualDecodeArbitration(*recognizer, {}, context, std::chrono::steady_clock::now(),
                                               [&](double) { runsAtReport.push_back(FakeCallLog::encoderRuns()); });
    // Must stop the test when it fails, because the lines after it index the vector.
    ASSERT_GE(runsAtReport.size(), 3u);
    EXPECT_EQ(runsAtReport[0], 1);
    EXPECT_LE(runsAtReport[1], 10);
}

} // namespace
} // namespace norvox
