/*
 * Checks how the speaker weights of overlapping windows become a timeline of speaker segments, and
 * how speech that no cluster voted for still gets a speaker. Small helpers turn hand-written
 * frames into a SegmentationOutput; buildSegments lays it out with a table that maps each chunk's
 * slots to clusters and a list of centroids, and expectSpans compares the result. Cluster 0
 * appears as S1 and cluster 1 as S2, while -2 in the table marks a slot without a cluster. Run
 * detection and the cosine choice of the re-embedder are also tested directly.
 */
#include "Norvox/Diarization/Offline/OfflineReconstruction.hpp"

#include "Norvox/Diarization/Offline/ZeroVoteReembedder.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using Slots = std::vector<std::vector<std::int64_t>>;
using Frame = std::vector<float>;

// A chunk of frames whose rows give the weight of each of three local slots.
struct Chunk {
    double offset;
    std::vector<Frame> frames;
};

// `count` copies of a frame.
std::vector<Frame> repeat(const Frame& frame, std::size_t count) { return std::vector<Frame>(count, frame); }

// Keeps the parts in time order, so 20 frames, then 1, then 20 give one chunk of 41 frames.
std::vector<Frame> concat(std::initializer_list<std::vector<Frame>> parts) {
    std::vector<Frame> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The weights are stored flat: chunk by chunk, then frame by frame, then slot by slot. That layout
// has one frame count for all chunks, taken from the first, so a chunk of another length fails the
// test.
SegmentationOutput segmentationOfChunks(const std::vector<Chunk>& chunks, double frameDuration) {
    SegmentationOutput output;
    output.numChunks = static_cast<std::int64_t>(chunks.size());
    output.frameDuration = frameDuration;
    output.numFrames = chunks.empty() ? 0 : static_cast<std::int64_t>(chunks.front().frames.size());
    for (const auto& chunk : chunks) {
        EXPECT_EQ(static_cast<std::int64_t>(chunk.frames.size()), output.numFrames) << "windows of one length";
        output.chunkOffsets.push_back(chunk.offset);
        for (const auto& frame : chunk.frames)
            output.speakerWeights.insert(output.speakerWeights.end(), frame.begin(), frame.end());
    }
    return output;
}

// Each centroid is its own unit axis, so a segment's embedding shows directly which cluster it
// came from.
const std::vector<std::vector<double>> twoCentroids{{1.0, 0.0}, {0.0, 1.0}};
const std::vector<std::vector<double>> threeCentroids{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};

struct Span {
    std::string speaker;
    float start, end;
};
std::vector<Span> spansOf(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<Span> spans;
    spans.reserve(segments.size());
    for (const auto& s : segments)
        spans.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return spans;
}
// A wrong number of segments ends this helper before the loop could index past the shorter list,
// but the calling test goes on. Times are compared with a tolerance because they are floats
// computed from frame counts.
void expectSpans(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Span>& expected) {
    const auto actual = spansOf(segments);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].speaker, expected[i].speaker) << i;
        EXPECT_NEAR(actual[i].start, expected[i].start, 1e-4) << i;
        EXPECT_NEAR(actual[i].end, expected[i].end, 1e-4) << i;
    }
}

TEST(OfflineReconstructionTest, NothingToLayOutGivesNoSegments) {
    const OfflineReconstruction reconstruction{OfflineDiarizerConfig{}};
    auto segmentation = segmentationOfChunks({{0.0, repeat({1, 0, 0}, 40)}}, 0.05);
    // The intact input gives one segment of 40 * 0.05 = 2 s. Without this control, the empty
    // results below could come from the input itself and not from the field that was changed.
    EXPECT_EQ(reconstruction.buildSegments(segmentation, {{0, -2, -2}}, twoCentroids).size(), 1u);
    for (auto broken : {&SegmentationOutput::numChunks, &SegmentationOutput::numFrames}) {
        // A fresh copy for each round keeps every other field valid, so only one value is broken
        // at a time.
        auto copy = segmentation;
        copy.*broken = 0;
        EXPECT_TRUE(reconstruction.buildSegments(copy, {{0, -2, -2}}, twoCentroids).empty());
    }
    // NaN compares false with everything, so a plain test for a duration of zero or less would let
    // it through.
    for (const double fd : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
        auto copy = segmentation;
        copy.frameDuration = fd;
        EXPECT_TRUE(reconstruction.buildSegments(copy, {{0, -2, -2}}, twoCentroids).empty());
    }
}

// The chunks cover 0-3 s and 2-5 s and use different local slots, but both slots map to cluster 1.
// The shared second must neither split the run nor count the speaker twice.
TEST(OfflineReconstructionTest, OverlappingChunksOfOneClusterGiveOneRun) {
    const auto segmentation = segmentationOfChunks({{0.0, repeat({1, 0, 0}, 30)}, {2.0, repeat({0, 1, 0}, 30)}}, 0.1);
    const auto segments = OfflineReconstruction{OfflineDiarizerConfig{}}.buildSegments(
        segmentation, {{1, -2, -2}, {-2, 1, -2}}, twoCentroids);
    expectSpans(segments, {{"S2", 0.0f, 5.0f}});
    // The segment carries the centroid of cluster 1, converted to float.
    EXPECT_EQ(segments[0].embedding, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_FLOAT_EQ(segments[0].qualityScore, 1.0f);
}

TEST(OfflineReconstructionTest, SpeakerCountsRoundHalvesToEven) {
    OfflineDiarizerConfig config;
    // With exclusive segments on, simultaneous speakers would be cut apart and the count per frame
    // could not be read from the result.
    config.postProcessing.exclusiveSegments = false;
    // The speaker count of a frame is the mean over the chunks that cover it, and that many
    // clusters with the largest vote sums are kept. In the first row, 3 and 2 active slots give
    // 2.5, rounded to 2; S1 and S2 have two votes each and S3 only one, so S3 is left out.
    // Rounding halves up would keep S3, and rounding them down would lose S2 in the second row.
    const struct {
        Frame first, second; // the two chunks' slot weights on the same frames
        std::vector<Span> expected;
    } cases[] = {
        {{1, 1, 1}, {1, 1, 0}, {{"S1", 0, 2}, {"S2", 0, 2}}}, // 2.5 -> 2
        {{1, 1, 0}, {1, 0, 0}, {{"S1", 0, 2}, {"S2", 0, 2}}}, // 1.5 -> 2
        {{1, 0, 0}, {1, 1, 0}, {{"S1", 0, 2}, {"S2", 0, 2}}},
        {{1, 0, 0}, {1, 0, 0}, {{"S1", 0, 2}}},
    };
    for (const auto& c : cases) {
        const auto segmentation = segmentationOfChunks({{0.0, repeat(c.first, 20)}, {0.0, repeat(c.second, 20)}}, 0.1);
        auto segments =
            OfflineReconstruction(config).buildSegments(segmentation, {{0, 1, 2}, {0, 1, 2}}, threeCentroids);
        // Both speakers start at 0 s, so sorting by name makes the comparison independent of the
        // order in which they are returned.
        std::stable_sort(segments.begin(), segments.end(),
                         [](const auto& a, const auto& b) { return a.speakerId < b.speakerId; });
        expectSpans(segments, c.expected);
    }
}

TEST(OfflineReconstructionTest, ShortSegmentsGoAndCloseOnesMerge) {
    const Frame on{1, 0, 0}, off{0, 0, 0};
    // The pieces on either side of a gap last 20 * 0.05 = 1 s, long enough to stay on their own,
    // so the last two rows differ only in whether the gap is bridged. A bridged gap counts as
    // speech: 41 frames give 2.05 s.
    const struct {
        std::vector<Frame> frames; // at 0.05 s
        std::vector<Span> expected;
    } cases[] = {
        {repeat(on, 16), {}},                                                                           // 0.8 s
        {concat({repeat(on, 20), repeat(off, 1), repeat(on, 20)}), {{"S1", 0, 2.05f}}},                 // 0.05 s gap
        {concat({repeat(on, 20), repeat(off, 4), repeat(on, 20)}), {{"S1", 0, 1}, {"S1", 1.2f, 2.2f}}}, // 0.2 s gap
    };
    for (const auto& c : cases) {
        const auto segmentation = segmentationOfChunks({{0.0, c.frames}}, 0.05);
        expectSpans(
            OfflineReconstruction{OfflineDiarizerConfig{}}.buildSegments(segmentation, {{0, -2, -2}}, twoCentroids),
            c.expected);
    }
}

TEST(OfflineReconstructionTest, OverlapsGoToTheEarlierSegment) {
    const Frame a{1, 0, 0}, both{1, 1, 0}, b{0, 1, 0};
    // In the second row S2 lasts 1 s before trimming, a length that the test of short segments
    // keeps. Its loss therefore shows that the minimum length is applied to what remains after the
    // trim.
    const struct {
        std::vector<Frame> frames;
        std::vector<Span> expected;
    } cases[] = {
        // S1 0-2 s, S2 1.5-3.5 s: S2 trimmed to start at 2 s.
        {concat({repeat(a, 30), repeat(both, 10), repeat(b, 30)}), {{"S1", 0, 2}, {"S2", 2, 3.5f}}},
        // S2 1.5-2.5 s keeps 0.5 s after trimming: dropped.
        {concat({repeat(a, 30), repeat(both, 10), repeat(b, 10)}), {{"S1", 0, 2}}},
    };
    for (const auto& c : cases) {
        const auto segments = OfflineReconstruction{OfflineDiarizerConfig{}}.buildSegments(
            segmentationOfChunks({{0.0, c.frames}}, 0.05), {{0, 1, -2}}, twoCentroids);
        expectSpans(segments, c.expected);
    }
}

TEST(OfflineReconstructionTest, SpeechWithoutVotesIsReembeddedWhenEnabled) {
    // Slot 0 speaks 0-1 s for S2, then slot 1 (no cluster) speaks 1-3 s, or 1-1.3 s.
    const Frame voted{1, 0, 0}, unvoted{0, 1, 0};
    const auto recording = [&](std::size_t unvotedFrames) {
        return segmentationOfChunks({{0.0, concat({repeat(voted, 20), repeat(unvoted, unvotedFrames)})}}, 0.05);
    };
    // Slot 1 has no cluster, so its frames count one speaker but add nothing to any cluster's
    // votes. Those are the frames that re-embedding is meant for.
    const Slots slots{{1, -2, -2}};
    std::vector<std::pair<double, double>> calls;
    // Records the span it is asked for and returns the same vector each time, so the centroid
    // order passed to buildSegments decides which speaker it resembles.
    const OfflineReconstruction::SpanEmbedder towardsS1 = [&](double start, double end) {
        calls.emplace_back(start, end);
        return std::optional<std::vector<float>>({0.9f, 0.1f});
    };
    OfflineDiarizerConfig config;
    config.postProcessing.exclusiveSegments = false;
    // Off: the tie-break credits the lowest cluster.
    expectSpans(OfflineReconstruction(config).buildSegments(recording(40), slots, twoCentroids, towardsS1),
                {{"S2", 0, 1}, {"S1", 1, 3}});
    // The embedder was passed in although the option is off, and it must not be used then.
    EXPECT_TRUE(calls.empty());

    config.zeroVoteReembed.enabled = true;
    // The centroids are swapped for the next call, so the vector is closest to cluster 1, S2,
    // while the tie-break would still pick cluster 0. Only a real re-embedding can therefore give
    // S2, which then joins the voted second into one span of 0-3 s.
    testsupport::LogCapture log;
    // The embedding resembles S1 again; the run is logged with its cosines.
    expectSpans(OfflineReconstruction(config).buildSegments(recording(40), slots, {{0.0, 1.0}, {1.0, 0.0}}, towardsS1),
                {{"S2", 0, 3}});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NEAR(calls[0].first, 1.0, 1e-9);
    EXPECT_NEAR(calls[0].second, 3.0, 1e-9);
    // The vector {0.9, 0.1} has length 0.9055, so its cosines are 0.1 / 0.9055 = 0.110 and 0.9 /
    // 0.9055 = 0.994, listed in cluster order.
    EXPECT_TRUE(log.contains("Zero-vote re-embed [1.00s\u20133.00s]: assigned S2 (cosines [0.110, 0.994])"));

    // A failed embedding keeps the tie-break with a warning.
    const OfflineReconstruction::SpanEmbedder failing = [](double, double) { return std::nullopt; };
    expectSpans(OfflineReconstruction(config).buildSegments(recording(40), slots, twoCentroids, failing),
                {{"S2", 0, 1}, {"S1", 1, 3}});
    EXPECT_TRUE(log.contains("Zero-vote re-embed [1.00s\u20133.00s]: embedding failed; keeping tie-break assignment"));

    // 0.3 s is below the 0.4 s worth re-embedding.
    calls.clear();
    // Six frames of 0.05 s make the 0.3 s run. The list was cleared first because it still held
    // the call from the successful run.
    OfflineReconstruction(config).buildSegments(recording(6), slots, twoCentroids, towardsS1);
    EXPECT_TRUE(calls.empty());
}

TEST(OfflineReconstructionTest, SpeakerDatabaseAveragesEachSpeaker) {
    testsupport::LogCapture log;
    const std::vector<TimedSpeakerSegment> segments{
        {"S1", {1.0f, 3.0f}, 0, 1, 1},
        {"S2", {5.0f, 5.0f}, 1, 2, 1},
        {"S1", {3.0f, 1.0f}, 2, 3, 1},
        {"S1", {9.0f}, 3, 4, 1}, // another length: left out
    };
    const auto database = OfflineReconstruction{OfflineDiarizerConfig{}}.buildSpeakerDatabase(segments);
    // The mean is ({1, 3} + {3, 1}) / 2. The segment of another length is left out of the divisor
    // as well as the sum; dividing by three would give 1.33.
    EXPECT_EQ(database.at("S1"), (std::vector<float>{2.0f, 2.0f}));
    EXPECT_EQ(database.at("S2"), (std::vector<float>{5.0f, 5.0f}));
    EXPECT_TRUE(log.contains("Skipping a segment of S1"));
}

TEST(ZeroVoteReembedderTest, RunsAreSingleSpeakerFramesWithoutVotes) {
    using Range = ZeroVoteReembedder::FrameRange;
    // Frame 3 has two speakers, frame 5 has a vote and frame 6 has no speaker, which leaves the
    // half-open runs 0-3, 4-5 and 7-9. The empty row of frame 0 counts as having no votes.
    const std::vector<std::int64_t> counts{1, 1, 1, 2, 1, 1, 0, 1, 1};
    const std::vector<std::vector<double>> sums{{}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0.5}, {0, 0}, {0, 0}, {0, 0}};
    // At 0.1 s per frame, run 4-5 is too short, while run 7-9 lasts exactly the 0.2 s minimum and
    // stays. Raising the minimum to 0.25 s drops it.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, sums, 0.1, 0.2), (std::vector<Range>{{0, 3}, {7, 9}}));
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, sums, 0.1, 0.25), (std::vector<Range>{{0, 3}}));
    // With fewer rows of sums than counts, the scan ends with the shorter list.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, {{0}, {0}}, 0.1, 0.0), (std::vector<Range>{{0, 2}}));
    EXPECT_TRUE(ZeroVoteReembedder::detectRuns(counts, sums, 0.0, 0.0).empty());
}

TEST(ZeroVoteReembedderTest, AssignmentTakesTheFirstLargestCosine) {
    // The first and third centroids are equal, so they tie at 1.0 and the lower index must win.
    // The embedding has length 2, which shows that its scale does not affect the cosine.
    const std::vector<std::vector<double>> centroids{{1, 0}, {0, 1}, {1, 0}};
    const auto chosen = ZeroVoteReembedder::assignment({2.0f, 0.0f}, centroids);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->cluster, 0);
    EXPECT_EQ(chosen->similarities, (std::vector<double>{1.0, 0.0, 1.0}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // No usable cosine exists for these: an empty embedding, no centroids, a NaN, lengths that
    // differ, or a zero vector on either side. Each must give no assignment instead of an
    // arbitrary cluster.
    const struct {
        std::vector<float> embedding;
        std::vector<std::vector<double>> centroids;
    } refused[] = {
        {{}, centroids},       {{1, 0}, {}},        {{nan, 0}, centroids},
        {{1, 0}, {{1, 0, 0}}}, {{0, 0}, centroids}, {{1, 0}, {{0, 0}}},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(ZeroVoteReembedder::assignment(c.embedding, c.centroids));
}

} // namespace
} // namespace norvox
