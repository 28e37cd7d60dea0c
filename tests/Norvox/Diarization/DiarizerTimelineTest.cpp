/*
 * Exercises DiarizerTimeline, which turns per-frame speaker probabilities into segments for
 * numbered slots. Predictions are flat arrays holding one value per slot for each frame. A chunk
 * brings finalized rows, which move the frame cursor and the detector state, and tentative rows,
 * which give a preview that the next chunk replaces. Tables fix the detector's thresholds, padding
 * and merging, and a randomized test checks that the chunking does not matter. The other tests
 * cover bounded storage, rejected input, slot management, snapshots and reading from a second
 * thread.
 */
#include "Norvox/Diarization/DiarizerTimeline.hpp"
#include "Norvox/Diarization/DiarizerTimelineError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

namespace norvox {

using Config = DiarizerTimelineConfig;
using Options = DiarizerTimelineConfig::FrameOptions;

namespace {

// A segment as the tests write it: slot, [start, end), activity.
struct Expected {
    std::int64_t slot;
    std::int64_t start;
    std::int64_t end;
    float activity;
};

// A failed ASSERT returns from this helper alone, not from the calling test. It keeps the loop
// from indexing past the shorter list, and the text in where tells which row or trial failed.
void expectSegments(const std::vector<DiarizerSegment>& actual, const std::vector<Expected>& expected,
                    const std::string& where) {
    ASSERT_EQ(actual.size(), expected.size()) << where;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].speakerIndex, expected[i].slot) << where << " #" << i;
        EXPECT_EQ(actual[i].startFrame, expected[i].start) << where << " #" << i;
        EXPECT_EQ(actual[i].endFrame, expected[i].end) << where << " #" << i;
        EXPECT_NEAR(actual[i].activity, expected[i].activity, 1e-6f) << where << " #" << i;
    }
}

// The options give lengths in frames, so the tables can be read against the arrays without
// converting seconds. Empty options mean a single speaker slot.
DiarizerTimeline makeTimeline(Options options = {}) { return DiarizerTimeline(Config::fromFrames(options)); }

} // namespace

// A run starts at a value above the onset and lasts while values stay at or above the offset.
// Activity is the mean over the speech frames, so a bridged silence does not lower it: 0.9, 0.9,
// 0.1, 0.9 merged over the gap gives 0.9, not 0.7. Trailing silence in the rows lets a segment
// become final, since a later run could otherwise still merge into it.
TEST(DiarizerTimeline, DetectorTurnsProbabilitiesIntoSegments) {
    struct Chunk {
        std::vector<float> finalized;
        std::vector<float> tentative;
        std::vector<Expected> finalizedSegments;
        std::vector<Expected> tentativeSegments;
    };
    struct Row {
        const char* name;
        Options options;
        std::vector<Chunk> chunks;
    };
    // In the last row, the run over frames 1 to 3 is padded by 1 before and 2 after to [0, 6). The
    // tentative frames 6 and 7 pad to [5, 10), so both join as [0, 10) with activity (0.7 + 0.8 +
    // 0.5 + 0.9 + 0.9) / 5 = 0.76. The second chunk delivers the same two frames as finalized
    // ones, and the segment stays tentative until the third chunk.
    const Row rows[] = {
        {"open run at the chunk end",
         {},
         {{{0.2f, 0.6f, 0.7f, 0.4f, 0.9f}, {}, {{0, 1, 3, 0.65f}}, {{0, 4, 5, 0.9f}}},
          {{0.9f, 0.1f}, {}, {{0, 4, 6, 0.9f}}, {}}}},
        {"thresholds: equal to onset does not start, equal to offset goes on",
         {},
         {{{0.5f, 0.6f, 0.5f, 0.49f, 0.2f}, {}, {{0, 1, 3, 0.55f}}, {}}}},
        {"minFramesOn 2 drops a one-frame run",
         {.minFramesOn = 2},
         {{{0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.1f}, {}, {{0, 2, 4, 0.9f}}, {}}}},
        {"minFramesOff 1 merges over one silent frame",
         {.minFramesOff = 1},
         {{{0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 4, 0.9f}}, {}}}},
        {"minFramesOff 1 keeps two frames apart",
         {.minFramesOff = 1},
         {{{0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 2, 0.9f}, {0, 4, 5, 0.9f}}, {}}}},
        {"a merged run found too short leaves the segment as it was",
         {.minFramesOn = 2, .minFramesOff = 2},
         {{{0.9f, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 3, 0.9f}}, {}}}},
        {"slot by slot",
         {.numSpeakers = 2},
         {{{0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f}, {}, {{0, 0, 2, 0.9f}, {1, 1, 3, 0.9f}}, {}}}},
        {"tentative rows only", {}, {{{}, {0.9f, 0.9f, 0.1f, 0.9f}, {}, {{0, 0, 2, 0.9f}, {0, 3, 4, 0.9f}}}}},
        {"a segment pending across chunks",
         {.onsetThreshold = 0.6f,
          .offsetThreshold = 0.4f,
          .onsetPadFrames = 1,
          .offsetPadFrames = 2,
          .minFramesOn = 2,
          .minFramesOff = 1},
         {{{0.1f, 0.7f, 0.8f, 0.5f, 0.3f, 0.2f}, {0.9f, 0.9f}, {}, {{0, 0, 10, 0.76f}}},
          {{0.9f, 0.9f, 0.2f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {}, {{0, 0, 10, 0.76f}}},
          {{0.1f}, {}, {{0, 0, 10, 0.76f}}, {}}}},
    };
    for (const auto& row : rows) {
        // One timeline takes the chunks of a row in order, so the expected frames count from the
        // start of the stream and not of the chunk.
        auto timeline = makeTimeline(row.options);
        for (std::size_t k = 0; k < row.chunks.size(); ++k) {
            const auto& chunk = row.chunks[k];
            const auto update = timeline.addPredictions(chunk.finalized, chunk.tentative);
            const std::string where = std::string(row.name) + ", chunk " + std::to_string(k);
            expectSegments(update.finalizedSegments, chunk.finalizedSegments, where + " finalized");
            expectSegments(update.tentativeSegments, chunk.tentativeSegments, where + " tentative");
        }
    }

    // Tentative rows leave the cursor and the detector state alone.
    auto timeline = makeTimeline();
    timeline.addPredictions({}, {0.9f, 0.9f, 0.1f, 0.9f});
    EXPECT_EQ(timeline.numFinalizedFrames(), 0);
    EXPECT_EQ(timeline.numTentativeFrames(), 4);
    // One untouched scratch for the single slot: the preview ran without leaving a trace in the
    // detector.
    EXPECT_EQ(timeline.takeSnapshot().scratches, std::vector<DiarizerTimeline::SegmentScratch>(1));
    // finalize() makes them final as they are and moves the cursor past them.
    timeline.finalize();
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    const auto speaker = timeline.speakers().at(0);
    expectSegments(speaker->finalizedSegments(), {{0, 0, 2, 0.9f}, {0, 3, 4, 0.9f}}, "after finalize");
    EXPECT_TRUE(speaker->finalizedSegments().front().isFinalized == false); // unchanged, flag included
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0u);
}

// Any split of one stream of finalized rows into chunks gives the same segments per slot, once
// finalized, as the stream in one chunk: a pending segment is finalized early only when no later
// run can reach it.
TEST(DiarizerTimeline, SegmentsDoNotDependOnHowTheStreamIsChunked) {
    // The fixed seed makes a failing trial number repeatable.
    std::mt19937 random(20261215);
    const auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    for (int trial = 0; trial < 300; ++trial) {
        // The two thresholds are drawn independently, so the onset may also lie below the offset.
        const Options options{.numSpeakers = pick(1, 3),
                              .onsetThreshold = uniform(0.3f, 0.7f),
                              .offsetThreshold = uniform(0.3f, 0.7f),
                              .onsetPadFrames = pick(0, 2),
                              .offsetPadFrames = pick(0, 2),
                              .minFramesOn = pick(0, 3),
                              .minFramesOff = pick(0, 4),
                              .activityType =
                                  pick(0, 1) ? DiarizerActivityType::logits : DiarizerActivityType::sigmoids};
        const auto slots = static_cast<std::size_t>(*options.numSpeakers);
        const auto frames = static_cast<std::size_t>(pick(0, 150));
        std::vector<float> stream(frames * slots);
        std::vector<bool> talking(slots, false);
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t s = 0; s < slots; ++s) {
                // A slot switches between talking and silent with a chance of one in six per
                // frame, which gives short turns and gaps near the drawn minimum lengths. The two
                // value ranges overlap from 0.3 to 0.7, the range of the thresholds, so runs also
                // break and restart by chance.
                if (pick(0, 5) == 0) talking[s] = !talking[s];
                stream[f * slots + s] = talking[s] ? uniform(0.3f, 1.0f) : uniform(0.0f, 0.7f);
            }
        }

        auto whole = makeTimeline(options);
        whole.addPredictions(stream, {});
        whole.finalize();
        auto split = makeTimeline(options);
        // Cuts fall between whole frames, because a chunk whose length is not a multiple of the
        // slot count is rejected. With 0 frames the split timeline receives no chunk at all, while
        // the whole one receives an empty chunk.
        for (std::size_t begin = 0; begin < frames;) {
            const std::size_t end = std::min(frames, begin + static_cast<std::size_t>(pick(1, 20)));
            split.addPredictions(std::vector<float>(stream.begin() + static_cast<std::ptrdiff_t>(begin * slots),
                                                    stream.begin() + static_cast<std::ptrdiff_t>(end * slots)),
                                 {});
            begin = end;
        }
        split.finalize();

        const auto wholeSpeakers = whole.speakers(), splitSpeakers = split.speakers();
        ASSERT_EQ(wholeSpeakers.size(), splitSpeakers.size()) << "trial " << trial;
        // Equal sizes together with each slot being found mean that both timelines hold the same
        // slots.
        for (const auto& [slot, speaker] : wholeSpeakers) {
            ASSERT_TRUE(splitSpeakers.contains(slot)) << "trial " << trial;
            std::vector<Expected> expected;
            for (const auto& segment : speaker->finalizedSegments())
                expected.push_back({slot, segment.startFrame, segment.endFrame, segment.activity});
            expectSegments(splitSpeakers.at(slot)->finalizedSegments(), expected, "trial " + std::to_string(trial));
        }
    }
}

TEST(DiarizerTimeline, StorageBoundAndLookups) {
    // Storing no frames still yields segments and moves the cursor to 4; just the lookups have
    // nothing to return and give NaN.
    auto none = makeTimeline({.maxStoredFrames = 0});
    const auto update = none.addPredictions({0.9f, 0.9f, 0.1f, 0.1f}, {});
    EXPECT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_TRUE(none.finalizedPredictions().empty());
    EXPECT_EQ(none.numFinalizedFrames(), 4);
    for (std::int64_t frame = -1; frame <= 4; ++frame)
        EXPECT_TRUE(std::isnan(none.probability(0, frame))) << frame;

    auto three = makeTimeline({.numSpeakers = 2, .maxStoredFrames = 3});
    three.addPredictions({0.0f, 0.5f, 0.1f, 0.6f}, {});
    // Five finalized frames have now passed with room for three, so frames 0 and 1 are dropped and
    // the stored array starts at frame 2. The tentative row is frame 5.
    three.addPredictions({0.2f, 0.7f, 0.3f, 0.8f, 0.4f, 0.9f}, {0.25f, 0.35f});
    EXPECT_EQ(three.finalizedPredictions(), (std::vector<float>{0.2f, 0.7f, 0.3f, 0.8f, 0.4f, 0.9f}));
    EXPECT_TRUE(std::isnan(three.probability(0, 1)));
    EXPECT_EQ(three.probability(0, 2), 0.2f);
    EXPECT_EQ(three.probability(1, 4), 0.9f);
    EXPECT_TRUE(std::isnan(three.probability(0, 5)));
    // In a flat array of two slots, an unchecked slot 2 would read slot 0 of the following frame,
    // so the slot needs its own bound.
    EXPECT_TRUE(std::isnan(three.probability(2, 3)));
    // Subtracting the first stored frame from the lowest 64-bit value would overflow, so the range
    // has to be checked without such a subtraction.
    EXPECT_TRUE(std::isnan(three.probability(0, std::numeric_limits<std::int64_t>::min())));
    EXPECT_EQ(three.tentativeProbability(1, 5), 0.35f);
    EXPECT_TRUE(std::isnan(three.tentativeProbability(0, 4)));
    EXPECT_TRUE(std::isnan(three.tentativeProbability(0, 6)));
    EXPECT_TRUE(std::isnan(three.tentativeProbability(0, std::numeric_limits<std::int64_t>::max())));
    EXPECT_EQ(three.numFrames(), 6);
    // Five finalized frames and a tentative one, at 0.08 s each.
    EXPECT_NEAR(three.duration(), 0.48f, 1e-6f);
}

TEST(DiarizerTimeline, MisalignedPredictionsChangeNothing) {
    auto timeline = makeTimeline({.numSpeakers = 2});
    // Two finalized frames and one tentative frame for two slots, so there is state of both kinds
    // that a rejected call could damage.
    timeline.addPredictions({0.9f, 0.1f, 0.9f, 0.1f}, {0.9f, 0.9f});
    const auto before = timeline.takeSnapshot();
    struct Row {
        std::vector<float> finalized;
        std::vector<float> tentative;
        const char* message;
    };
    // In the third row both arrays are misaligned, and the finalized one is the one reported.
    for (const auto& [finalized, tentative, message] :
         {Row{{0.1f, 0.2f, 0.3f},
              {},
              "The number of finalized predictions (3) isn't a multiple of the speaker count (2)."},
          Row{{}, {0.1f}, "The number of tentative predictions (1) isn't a multiple of the speaker count (2)."},
          Row{{0.1f},
              {0.1f, 0.2f, 0.3f},
              "The number of finalized predictions (1) isn't a multiple of the speaker count (2)."}}) {
        try {
            timeline.addPredictions(finalized, tentative);
            ADD_FAILURE() << message;
        } catch (const DiarizerTimelineError& error) {
            EXPECT_STREQ(error.what(), message);
        }
        // A rebuild replaces the whole content, so it has to check the lengths before it clears
        // anything.
        EXPECT_THROW(timeline.rebuild(finalized, tentative, true, false), DiarizerTimelineError);
    }
    const auto after = timeline.takeSnapshot();
    EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
    EXPECT_EQ(after.tentativePredictions, before.tentativePredictions);
    EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
    EXPECT_EQ(after.scratches, before.scratches);
    EXPECT_EQ(after.speakers.at(0).tentativeSegments, before.speakers.at(0).tentativeSegments);
    EXPECT_THROW(DiarizerTimeline({0.1f, 0.2f, 0.3f}, Config::defaultValue(2, 0.08f), true), DiarizerTimelineError);
    // A speaker count of zero is a bad configuration and not a bad prediction, hence the different
    // exception type.
    EXPECT_THROW(DiarizerTimeline(Config{.numSpeakers = 0}), std::invalid_argument);
}

TEST(DiarizerTimeline, WholeArraysAndResets) {
    // Built from whole arrays: the same segments as chunk by chunk, finalized when complete.
    const DiarizerTimeline complete({0.9f, 0.9f, 0.1f, 0.9f}, Config::defaultValue(1, 0.08f), true);
    expectSegments(complete.speakers().at(0)->finalizedSegments(), {{0, 0, 2, 0.9f}, {0, 3, 4, 0.9f}}, "complete");
    EXPECT_EQ(complete.numFinalizedFrames(), 4);
    // The same values split into three finalized frames and one tentative frame, not marked
    // complete: [0, 2) is final, while [3, 4) stays tentative and the cursor stands at 3.
    DiarizerTimeline open({0.9f, 0.9f, 0.1f}, {0.9f}, Config::defaultValue(1, 0.08f), false);
    EXPECT_EQ(open.speakers().at(0)->finalizedSegmentCount(), 1u);
    EXPECT_EQ(open.speakers().at(0)->tentativeSegmentCount(), 1u);
    EXPECT_EQ(open.numFinalizedFrames(), 3);

    auto named = open.upsertSpeaker("Ada", 0);
    // Frames count from 0 again. The slot keeps its speaker object and name but gets new segments,
    // and the run that reaches the end stays tentative because the rebuild is not marked complete.
    const auto rebuilt = open.rebuild({0.1f, 0.9f}, {}, true, false);
    EXPECT_EQ(rebuilt.chunkResult.startFrame, 0);
    EXPECT_EQ(open.speakers().at(0), named);
    EXPECT_EQ(named->name(), "Ada");
    expectSegments(rebuilt.tentativeSegments, {{0, 1, 2, 0.9f}}, "rebuilt");

    // Keeping speakers means keeping the objects and their names; their segments are cleared.
    open.reset(true);
    EXPECT_EQ(open.speakers().at(0), named);
    EXPECT_FALSE(named->hasSegments());
    EXPECT_EQ(open.numFrames(), 0);
    open.addPredictions({0.9f}, {});
    // The predicate decides which speakers stay, and those that stay lose their segments as well.
    open.resetKeepingSpeakersWhere([](const DiarizerSpeaker& speaker) { return speaker.name() == "Ada"; });
    EXPECT_EQ(open.speakers().at(0), named);
    EXPECT_FALSE(open.hasSegments());
    open.resetKeepingSpeakersWhere([](const DiarizerSpeaker&) { return false; });
    EXPECT_TRUE(open.speakers().empty());
    open.addPredictions({0.9f}, {});
    open.reset(false);
    EXPECT_TRUE(open.speakers().empty());
}

TEST(DiarizerTimeline, SlotsForEnrollment) {
    auto timeline = makeTimeline({.numSpeakers = 4});
    const auto zero = timeline.upsertSpeaker("A", 0);
    // A slot taken without a name counts as occupied, so the next speaker given without a slot
    // gets 1, the lowest free one, and "C" later gets 3.
    timeline.upsertSpeaker(std::nullopt, 2);
    const auto one = timeline.upsertSpeaker("B");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->index(), 1);
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 0), zero);
    EXPECT_EQ(zero->name(), std::nullopt); // an upsert without a name clears it
    EXPECT_TRUE(timeline.upsertSpeaker("C"));
    // With the four slots taken, or with an index outside 0 to 3, the result is null rather than
    // an exception.
    EXPECT_FALSE(timeline.upsertSpeaker("D"));
    EXPECT_FALSE(timeline.upsertSpeaker("E", 4));
    EXPECT_FALSE(timeline.upsertSpeaker("E", -1));
    EXPECT_FALSE(timeline.removeSpeaker(4, true));
    // Removal hands back the speaker it took out, so a second removal of the same slot finds
    // nothing.
    EXPECT_EQ(timeline.removeSpeaker(3, true)->name(), "C");
    EXPECT_FALSE(timeline.removeSpeaker(3, true));
}

TEST(DiarizerTimeline, ReplacingASpeakerMovesOrForgetsTheSegmentInProgress) {
    for (const bool transfer : {true, false}) {
        auto timeline = makeTimeline();
        // Leaves [0, 1) finalized and a run still open at the end of the chunk.
        timeline.addPredictions({0.9f, 0.1f, 0.9f, 0.9f}, {});
        const auto previous = timeline.speakers().at(0);
        ASSERT_EQ(previous->tentativeSegmentCount(), 1u); // the open run [2, 4)
        // Built with index 3 on purpose: placing the speaker in slot 0 must rewrite its index.
        const auto incoming = std::make_shared<DiarizerSpeaker>(platform::Uuid::random(), 3, "Ada");
        EXPECT_EQ(timeline.upsertSpeaker(incoming, 0, transfer), incoming);
        EXPECT_EQ(incoming->index(), 0);
        EXPECT_EQ(timeline.speakers().at(0), incoming);
        EXPECT_EQ(incoming->tentativeSegmentCount(), transfer ? 1u : 0u);
        EXPECT_EQ(previous->tentativeSegmentCount(), transfer ? 0u : 1u);
        // Finalized history stays with the old speaker in both cases; the transfer concerns the
        // segment in progress.
        EXPECT_EQ(previous->finalizedSegmentCount(), 1u);
        // Without the transfer the run in progress is forgotten: the next silence closes nothing.
        const auto next = timeline.addPredictions({0.1f}, {});
        EXPECT_EQ(next.finalizedSegments.size(), transfer ? 1u : 0u);
    }
}

TEST(DiarizerTimeline, SnapshotsRollBackAndRestore) {
    auto timeline = makeTimeline({.numSpeakers = 2});
    // Frame 0 gives slot 0 the segment [0, 1). Slot 1 is silent and has no speaker when the
    // snapshot is taken.
    timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {});
    const auto first = timeline.upsertSpeaker("Ada", 0);
    const auto snapshot = timeline.takeSnapshot();
    // Gives slot 1 its first speaker with [2, 4) and slot 0 a second segment [3, 4), both of which
    // the rollbacks have to deal with.
    timeline.addPredictions({0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f}, {});
    first->rename("Bo");
    const auto added = timeline.speakers().at(1);

    // Keeping speakers spares the later speaker in slot 1 and the new name "Bo", while slot 0
    // loses its segment [3, 4) and the cursor returns to 2.
    timeline.rollback(snapshot, true);
    EXPECT_EQ(timeline.speakers().at(1), added);
    EXPECT_TRUE(added->hasSegments());
    EXPECT_EQ(first->name(), "Bo");
    EXPECT_EQ(first->finalizedSegmentCount(), 1u);
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);

    timeline.addPredictions({0.1f, 0.9f, 0.1f, 0.1f}, {});
    // Without keeping, slot 1 is emptied and the old name comes back. The same snapshot serves a
    // second time, so a rollback must not use it up.
    timeline.rollback(snapshot, false);
    EXPECT_FALSE(timeline.speakers().contains(1));
    EXPECT_EQ(timeline.speakers().at(0), first); // the same object, restored
    EXPECT_EQ(first->name(), "Ada");
    EXPECT_EQ(timeline.takeSnapshot().scratches, snapshot.scratches);

    // Elsewhere, with or without the speakers.
    auto stored = Config::defaultValue(2, 0.08f);
    // A timeline built from the snapshot gets speaker objects of its own with new ids, so it
    // shares no speaker with the original.
    const DiarizerTimeline copy(DiarizerTimeline::ConfiguredSnapshot{stored, snapshot});
    ASSERT_EQ(copy.speakers().size(), 1u);
    EXPECT_NE(copy.speakers().at(0), first);
    EXPECT_NE(copy.speakers().at(0)->id(), first->id());
    EXPECT_EQ(copy.speakers().at(0)->name(), "Ada");
    // With segment storage off, the predictions, the cursor and the detector state are still
    // restored, but no speakers are.
    stored.storeSegments = false;
    DiarizerTimeline bare(snapshot, stored);
    EXPECT_TRUE(bare.speakers().empty());
    EXPECT_EQ(bare.finalizedPredictions(), snapshot.finalizedPredictions);
    EXPECT_EQ(bare.numFinalizedFrames(), 2);
    EXPECT_EQ(bare.takeSnapshot().scratches, snapshot.scratches);
    // Segments still come out, but no speaker holds them.
    EXPECT_EQ(bare.addPredictions({0.1f, 0.1f}, {}).finalizedSegments.size(), 0u);
    EXPECT_EQ(bare.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {}).finalizedSegments.size(), 1u);
    EXPECT_TRUE(bare.speakers().empty());
    // The snapshot's arrays are laid out for two slots and cannot be read with three.
    EXPECT_THROW(DiarizerTimeline(snapshot, Config::defaultValue(3, 0.08f)), std::invalid_argument);
}

// A reader polling while a writer adds chunks sees whole chunks only: each chunk gives every slot
// exactly one finalized segment, so any snapshot holds as many per slot as chunks were added.
TEST(DiarizerTimeline, ReadersNeverSeePartOfAChunk) {
    constexpr int chunks = 300;
    DiarizerTimeline timeline(Config::defaultValue(2, 0.08f));
    std::atomic<bool> done{false};
    // The reader must see the frame count and the segments from the same moment, so it takes both
    // from one snapshot. The second loop reads live speakers while they are being written; their
    // values are not checked, since they may change between two calls.
    std::thread reader([&] {
        while (!done.load()) {
            const auto snapshot = timeline.takeSnapshot();
            // A chunk carries 8 finalized values for 2 slots, which is 4 frames, so the cursor
            // divided by 4 is the number of chunks added.
            const auto added = static_cast<std::size_t>(snapshot.numFinalizedFrames / 4);
            for (const auto& [slot, speaker] : snapshot.speakers)
                EXPECT_EQ(speaker.finalizedSegments.size(), added);
            for (const auto& [slot, speaker] : timeline.speakers())
                (void)speaker->speechDuration();
            (void)timeline.hasSegments();
        }
    });
    for (int k = 0; k < chunks; ++k)
        timeline.addPredictions({0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {0.9f, 0.9f});
    // The flag ends the polling loop, and the join must come before the last check and before the
    // timeline is destroyed.
    done = true;
    reader.join();
    EXPECT_EQ(timeline.speakers().at(1)->finalizedSegmentCount(), static_cast<std::size_t>(chunks));
}

} // namespace norvox
