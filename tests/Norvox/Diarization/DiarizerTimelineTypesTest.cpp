/*
 * Pins down the values the diarization timeline is built from: its configuration, segments,
 * speakers, chunk results and error texts, and the functions that turn a model output into an
 * activity. Times in seconds become whole frames on the way in, so many expectations are frame
 * counts worked out from a frame length of 0.08 s or 0.5 s. No model runs here: the tests build
 * their values directly and read them back. In the segment and speaker tests later expectations
 * depend on the changes made by earlier lines, so the order of those lines matters.
 */
#include "Norvox/Diarization/DiarizerActivityType.hpp"
#include "Norvox/Diarization/DiarizerChunkResult.hpp"
#include "Norvox/Diarization/DiarizerSegment.hpp"
#include "Norvox/Diarization/DiarizerSpeaker.hpp"
#include "Norvox/Diarization/DiarizerTimelineConfig.hpp"
#include "Norvox/Diarization/DiarizerTimelineError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace norvox {

using Config = DiarizerTimelineConfig;

namespace {

// NaN makes every ordered comparison false, so a range check such as x < 0 lets it through; the
// rows that use it demand an outright refusal.
const float quietNaN = std::numeric_limits<float>::quiet_NaN();

// Fixes slot 0 and 0.08 s per frame, so a test states just the frames; a test that needs another
// slot calls the constructor itself.
DiarizerSegment segment(std::int64_t start, std::int64_t end, bool finalized = true, float activity = 0.5f) {
    return DiarizerSegment(0, start, end, finalized, 0.08f, activity);
}

} // namespace

TEST(DiarizerTimelineConfig, BuildersPresetsAndSecondsRounding) {
    const auto byFrames = Config::fromFrames({});
    EXPECT_EQ(byFrames.numSpeakers, 1);
    EXPECT_EQ(byFrames.frameDurationSeconds, 0.08f);
    EXPECT_EQ(Config::sortformerDefault(), Config::defaultValue(4, 0.08f));
    EXPECT_EQ(Config::sortformerDefault().maxStoredFrames, std::nullopt);
    EXPECT_TRUE(Config::sortformerDefault().storeSegments);

    // 0.2 / 0.08 is 2.5 in single precision and rounds away from zero; 0.5 s is 6.25 frames.
    const auto bySeconds =
        Config::fromSeconds({.onsetPadSeconds = 0.2f, .offsetPadSeconds = 0.5f, .minDurationOn = 0.1f});
    EXPECT_EQ(bySeconds.onsetPadFrames, 3);
    EXPECT_EQ(bySeconds.offsetPadFrames, 6);
    // 0.1 / 0.08 is 1.25 frames, which rounds down to 1.
    EXPECT_EQ(bySeconds.minFramesOn, 1);
    // The getter works from the stored frames, so the 0.2 s asked for reads back as 3 * 0.08 =
    // 0.24 s.
    EXPECT_NEAR(bySeconds.onsetPadSeconds(), 0.24f, 1e-6f);

    auto config = Config::defaultValue(2, 0.5f);
    config.setMinDurationOff(1.25f); // 2.5 frames
    EXPECT_EQ(config.minFramesOff, 3);
    // Three whole frames of 0.5 s, not the 1.25 s that was set.
    EXPECT_EQ(config.minDurationOff(), 1.5f);
}

TEST(DiarizerTimelineConfig, RefusesValuesThatBreakTheFrameArithmetic) {
    struct Row {
        std::function<void()> make;
        // Must occur in the exception text, so a row also fails when the value is refused in the
        // name of another field.
        const char* field;
    };
    // 1e30 s is finite, but divided by 0.08 it exceeds any 64-bit frame number, and converting
    // such a float to an integer is undefined, as it is for NaN and infinity. The row with a zero
    // frame length and a 1 s pad must blame the frame length, not the pad computed from it.
    const Row rows[] = {
        {[] { Config::fromFrames({.numSpeakers = 0}); }, "numSpeakers"},
        {[] { Config::defaultValue(2, 0.0f); }, "frameDurationSeconds"},
        {[] { Config::fromFrames({.frameDurationSeconds = quietNaN}); }, "frameDurationSeconds"},
        {[] { Config::fromSeconds({.frameDurationSeconds = 0.0f, .onsetPadSeconds = 1}); }, "frameDurationSeconds"},
        {[] { Config::fromSeconds({.onsetPadSeconds = quietNaN}); }, "onsetPadSeconds"},
        {[] { Config::fromSeconds({.minDurationOn = 1e30f}); }, "minDurationOn"},
        {[] { Config::fromSeconds({.minDurationOff = -std::numeric_limits<float>::infinity()}); }, "minDurationOff"},
        {[] { Config::fromFrames({.minFramesOff = -1}); }, "minFramesOff"},
        {[] { Config::fromFrames({.maxStoredFrames = -1}); }, "maxStoredFrames"},
        {[] { Config::defaultValue(1, 0.08f).setOffsetPadSeconds(quietNaN); }, "offsetPadSeconds"},
        {[] { DiarizerSegment::fromTimes(0, 1, 2, true, 0.0f); }, "frameDurationSeconds"},
        {[] { DiarizerSegment::fromTimes(0, quietNaN, 2, true, 0.08f); }, "startTime"},
        {[] { DiarizerSegment::fromTimes(0, 0, 1e30f, true, 0.08f); }, "endTime"},
    };
    for (const auto& [make, field] : rows) {
        try {
            make();
            // A non-fatal failure, so the remaining rows are still tried.
            ADD_FAILURE() << field << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(field), std::string::npos) << error.what();
        }
    }
}

TEST(DiarizerActivityType, SigmoidsKeepTheProbabilityLogitsClampTheLogOdds) {
    const auto sigmoids = evaluationFunction(DiarizerActivityType::sigmoids);
    const auto logits = evaluationFunction(DiarizerActivityType::logits);
    EXPECT_EQ(sigmoids(0.3f), 0.3f);
    EXPECT_NEAR(logits(0.0f), -13.8155f, 1e-4f);
    EXPECT_NEAR(logits(-5.0f), -13.8155f, 1e-4f);
    // The limits are not mirror images. -13.8155 is the log-odds of 1e-6, but 1 - 1e-6 in single
    // precision is about 1 - 1.0133e-6, whose log-odds is 13.8023.
    EXPECT_NEAR(logits(1.0f), 13.8023f, 1e-4f);
    EXPECT_EQ(logits(0.5f), 0.0f);
    EXPECT_TRUE(std::isnan(logits(quietNaN)));
}

TEST(DiarizerSegment, ComparesByFramesAndSlotAndDerivesTimes) {
    auto a = segment(5, 9, true, 0.2f);
    const auto b = segment(5, 9, false, 0.9f);
    EXPECT_NE(a.id, b.id);
    // Id, finality and activity all differ here, and none of them takes part in equality.
    EXPECT_EQ(a, b);
    // The start frame decides first, then the end frame, then the slot: 5 to 100 sorts before 6 to
    // 7 although it ends much later.
    EXPECT_LT(segment(5, 100), segment(6, 7));
    EXPECT_LT(segment(5, 7), segment(5, 8));
    EXPECT_LT(DiarizerSegment(1, 5, 7, true, 0.08f), DiarizerSegment(2, 5, 7, true, 0.08f));
    // Touching counts as overlapping: frame 10 ends one segment and starts the other. A gap of one
    // frame does not.
    EXPECT_TRUE(segment(0, 10).overlaps(segment(10, 20)));
    EXPECT_FALSE(segment(0, 10).overlaps(segment(11, 20)));

    const auto timed = DiarizerSegment::fromTimes(2, 0.2f, 1.0f, false, 0.08f);
    // 0.2 / 0.08 is 2.5 and 1.0 / 0.08 is 12.5; both round up, so the edges move by 0.04 s while
    // the length stays 0.8 s.
    EXPECT_EQ(timed.startFrame, 3);
    EXPECT_EQ(timed.endFrame, 13);
    EXPECT_EQ(timed.length(), 10);
    EXPECT_NEAR(timed.duration(), 0.8f, 1e-6f);
    EXPECT_NEAR(timed.startTime(), 0.24f, 1e-6f);
    EXPECT_EQ(timed.speakerLabel(), "Speaker 2");

    // Length-weighted activities; two empty segments give 0.
    a.absorb(segment(9, 15, true, 0.9f)); // 4 frames at 0.2, 6 at 0.9
    EXPECT_EQ(a.startFrame, 5);
    EXPECT_EQ(a.endFrame, 15);
    // (4 * 0.2 + 6 * 0.9) / 10 = 0.62.
    EXPECT_NEAR(a.activity, 0.62f, 1e-6f);
    auto empty = segment(3, 3, true, 0.7f);
    empty.absorb(segment(4, 4, true, 0.9f));
    // With a total length of 0 the weighted mean would be 0 / 0, so the result must be a plain 0
    // and not NaN.
    EXPECT_EQ(empty.activity, 0);
    EXPECT_EQ(empty.endFrame, 4);
    // Extending can only widen: the start moves from 3 to 1, but an end of 2 lies before the
    // current 4 and changes nothing.
    empty.extendStart(1);
    empty.extendEnd(2);
    EXPECT_EQ(empty.startFrame, 1);
    EXPECT_EQ(empty.endFrame, 4);
}

TEST(DiarizerSpeaker, ListsPopsSnapshotsAndRollback) {
    DiarizerSpeaker speaker(platform::Uuid::random(), 3);
    EXPECT_EQ(speaker.description(), "Speaker 3");
    EXPECT_FALSE(speaker.lastSegment());
    speaker.append(segment(0, 4, true));
    ASSERT_EQ(speaker.popLast()->endFrame, 4); // no tentative one: the finalized one
    speaker.append(segment(0, 4, true));
    speaker.append(segment(6, 8, false));
    EXPECT_EQ(speaker.segmentCount(), 2u);
    // Finalized and tentative frames together, 4 + 2; the tentative duration below covers just the
    // last two, 2 * 0.08 s.
    EXPECT_EQ(speaker.numSpeechFrames(), 6);
    EXPECT_NEAR(speaker.tentativeSpeechDuration(), 0.16f, 1e-6f);
    EXPECT_EQ(speaker.lastSegment()->startFrame, 6);

    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment&) { return false; }));
    // The exception has to reach the caller with the segment still in the list.
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.segmentCount(), 2u); // and the lock was released

    speaker.rename("Ada");
    const auto snapshot = speaker.takeSnapshot();
    const DiarizerSpeaker copy(snapshot);
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.name(), "Ada");
    EXPECT_EQ(copy.index(), 3);
    EXPECT_EQ(copy.finalizedSegments(), snapshot.finalizedSegments);
    EXPECT_EQ(copy.tentativeSegments(), snapshot.tentativeSegments);

    speaker.finalize();
    EXPECT_EQ(speaker.finalizedSegmentCount(), 2u);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0u);
    speaker.rename("Bo");
    speaker.reassign(1);
    // With true the current name "Bo" survives while slot and segments go back to the snapshot;
    // with false, further down, the name returns to "Ada" as well.
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.name(), "Bo");
    EXPECT_EQ(speaker.index(), 3);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 1u);
    speaker.rollback(snapshot, false);
    EXPECT_EQ(speaker.description(), "Ada");
    speaker.reset();
    EXPECT_FALSE(speaker.hasSegments());
}

TEST(DiarizerChunkResult, LookupsOutsideTheRowsReadZero) {
    // Two finalized rows of two speakers from frame 10, then one tentative row, which therefore
    // starts at 10 + 2 = 12.
    const DiarizerChunkResult chunk(10, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.5f, 0.6f}, 1);
    EXPECT_EQ(chunk.tentativeStartFrame(), 12);
    EXPECT_EQ(chunk.probability(1, 1, 2), 0.4f);
    EXPECT_EQ(chunk.probability(0, 2, 2), 0.0f);
    // Speaker 2 of 2 does not exist; without a check of the column, index 0 * 2 + 2 would read 0.3
    // from the following frame.
    EXPECT_EQ(chunk.probability(2, 0, 2), 0.0f);
    EXPECT_EQ(chunk.tentativeProbability(1, 0, 2), 0.6f);
    EXPECT_EQ(chunk.tentativeProbability(0, 1, 2), 0.0f);
    // Counts that claim more rows than the arrays hold.
    EXPECT_EQ(DiarizerChunkResult(0, {0.1f}, 5, {}, 3).probability(0, 4, 1), 0.0f);
}

TEST(DiarizerTimelineError, DescribesBothCounts) {
    using Case = DiarizerTimelineError::Case;
    EXPECT_STREQ(DiarizerTimelineError(Case::misalignedFinalizedPredictions, 7, 2).what(),
                 "The number of finalized predictions (7) isn't a multiple of the speaker count (2).");
    EXPECT_STREQ(DiarizerTimelineError(Case::misalignedTentativePredictions, 5, 4).what(),
                 "The number of tentative predictions (5) isn't a multiple of the speaker count (4).");
}

} // namespace norvox
