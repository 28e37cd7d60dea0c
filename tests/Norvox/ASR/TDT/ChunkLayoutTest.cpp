/*
 * Pins down how ChunkProcessor cuts a recording into overlapping windows, counted in samples on
 * frames of 1280. Each test builds synthetic audio, wraps it with processorFor and compares window
 * sizes or starts with exact numbers. chunkLayout gives the window and stride; the start functions
 * then place windows on the fixed stride grid or on quiet boundaries near it. No model is run, so
 * a changed number here means a changed layout rule.
 */
#include "Norvox/ASR/TDT/ChunkProcessor.hpp"

#include "Norvox/Foundation/Audio/ArrayAudioSampleSource.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvox {
namespace {

constexpr std::int64_t frame = 1280;

ChunkProcessor processorFor(std::vector<float> samples, std::int64_t warmupFrames = 0) {
    // The length is read before the vector is moved from: function arguments have no fixed
    // evaluation order, so calling size() inside the call could see an emptied vector.
    const auto total = static_cast<std::int64_t>(samples.size());
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), total,
                          AppLogger("ChunkProcessor"), 2.0, 1280, warmupFrames);
}

// `total` samples of a constant loud value, with the given [start, end) ranges set to `level`.
std::vector<float> loudWith(std::int64_t total, std::vector<std::pair<std::int64_t, std::int64_t>> ranges,
                            float level = 0.0f) {
    // 0.1 is the loud level, so a range stands out only as far as `level` lies below it. The
    // ranges must lie within `total`, since std::fill checks no bounds.
    std::vector<float> samples(static_cast<std::size_t>(total), 0.1f);
    for (const auto& [start, end] : ranges)
        std::fill(samples.begin() + start, samples.begin() + end, level);
    return samples;
}

std::vector<std::int64_t> startsOf(const std::vector<ChunkStartDecision>& decisions) {
    std::vector<std::int64_t> starts;
    for (const auto& decision : decisions)
        starts.push_back(decision.start);
    return starts;
}

TEST(ChunkLayoutTest, WindowStrideContextAndWarmupFollowTheVersion) {
    struct Case {
        bool melChunkContext;
        std::optional<AsrModelVersion> version;
        std::int64_t warmupFrames;
        ChunkProcessor::Layout expected;
    };
    // Windows are whole frames: 239360 is 187 of them, and with context one frame goes to the
    // context, leaving 186 or 238080. The stride is the window less the 2.0 s overlap of 32000
    // samples, so 239360 gives 207360. Warm-up is 7 * 1280 = 8960 samples for fennic2 without
    // context, and 0 in the other rows even where seven frames were asked for.
    const Case cases[] = {
        {true, AsrModelVersion::v2, 0, {238080, 206080, 1280, 0}},
        {false, AsrModelVersion::v3, 0, {239360, 207360, 0, 0}},
        {false, AsrModelVersion::fennic2, 7, {239360, 207360, 0, 8960}},
        {true, AsrModelVersion::v3, 7, {238080, 206080, 1280, 0}},
        {false, AsrModelVersion::tdtJa, 7, {239360, 207360, 0, 0}},
        {false, std::nullopt, 7, {239360, 207360, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto layout = processorFor({}, c.warmupFrames).chunkLayout(c.melChunkContext, c.version);
        EXPECT_EQ(layout, c.expected) << c.melChunkContext << " " << c.warmupFrames;
    }
}

TEST(ChunkLayoutTest, RefusesAnUnusableOverlapAndStride) {
    const auto source = std::make_shared<ArrayAudioSampleSource>(std::vector<float>{});
    // 1e16 is finite, but at 16 kHz it means 1.6e20 samples, more than int64 can hold, so testing
    // for infinity and NaN alone is not enough.
    for (const double overlap : {std::numeric_limits<double>::infinity(), std::nan(""), 1e16})
        EXPECT_THROW(ChunkProcessor(source, 0, AppLogger("ChunkProcessor"), overlap, 1280, 0), std::invalid_argument);
    EXPECT_THROW(processorFor({}).regularChunkStarts(0), std::invalid_argument);
    EXPECT_THROW(processorFor({}).silenceAlignedChunkStarts(239360, 0, false), std::invalid_argument);
}

TEST(ChunkLayoutTest, RegularStartsFollowTheGrid) {
    EXPECT_EQ(startsOf(processorFor(std::vector<float>(600000)).regularChunkStarts(206080)),
              (std::vector<std::int64_t>{0, 206080, 412160}));
    // A recording no longer than one stride gets a single window. At exactly 206080 the next grid
    // start would equal the length and have nothing to read; empty audio still gets its window at
    // 0.
    for (const std::int64_t total : {0, 1000, 206080}) {
        const auto processor = processorFor(std::vector<float>(static_cast<std::size_t>(total)));
        EXPECT_EQ(processor.regularChunkStarts(206080), (std::vector<ChunkStartDecision>{{0, false}})) << total;
        EXPECT_EQ(processor.silenceAlignedChunkStarts(239360, 206080, true),
                  (std::vector<ChunkStartDecision>{{0, false}}))
            << total;
    }
}

// Silence-aligned starts for chunk 239360 and stride 207360: the grid defaults are 207360, 414720, ...
TEST(ChunkLayoutTest, SilenceAlignedStartsMoveOntoQuietBoundaries) {
    const std::int64_t hole = 150 * frame; // 192000, 12 frames before the grid
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool canUseWarmup;
        std::vector<ChunkStartDecision> expected;
    };
    // The first grid start is frame 162. Digital silence moves it 50 frames earlier to 112, or
    // 143360. Of two equal holes frame 140 is taken, or 179200; the next start may then be no
    // later than 179200 + 239360 - 7680 = 410880, so it lands there and not on the grid at 414720.
    // The flag in the expected pairs is true only where a warm-up candidate is kept.
    const Case cases[] = {
        {"constant amplitude keeps the grid",
         loudWith(700000, {}),
         true,
         {{0, false}, {207360, false}, {414720, false}, {622080, false}}},
        {"digital silence takes the first boundary past the filter",
         std::vector<float>(500000),
         true,
         {{0, false}, {143360, false}, {350720, false}}},
        {"a silent boundary wins without warm-up",
         loudWith(450000, {{hole - frame, hole + frame}}),
         false,
         {{0, false}, {hole, false}, {414720, false}}},
        {"loud seams on both sides give a warm-up candidate up",
         loudWith(450000, {{hole - frame, hole + frame}}),
         true,
         {{0, false}, {207360, false}, {414720, false}}},
        {"a quiet far seam keeps the warm-up candidate",
         loudWith(450000, {{hole - frame, hole + frame}, {hole + 231680 - frame, hole + 231680 + frame}}),
         true,
         {{0, false}, {hole, true}, {hole + 231680, true}}},
        {"of two equal holes the earlier wins",
         loudWith(450000, {{140 * frame - frame, 140 * frame + frame}, {hole - frame, hole + frame}}),
         false,
         {{0, false}, {140 * frame, false}, {140 * frame + 231680, false}}},
        {"a half-quiet boundary passes only the narrow search",
         loudWith(450000, {{hole + 10 * frame - frame, hole + 10 * frame + frame}}, 0.04f),
         false,
         {{0, false}, {hole + 10 * frame, false}, {414720, false}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(processorFor(c.samples).silenceAlignedChunkStarts(239360, 207360, c.canUseWarmup), c.expected)
            << c.name;
}

// A start may move at most 50 frames either way, never to or before the previous one, and never
// later than six frames before the previous window's end.
TEST(ChunkLayoutTest, SilenceAlignedStartsStayInsideTheirBounds) {
    const std::int64_t tooEarly = 100 * frame;   // 62 frames before the grid: outside the wide search
    // 20 frames after the grid, so within the 50-frame reach; only the latest-start limit of
    // 231680, frame 181, rules it out.
    const std::int64_t pastLatest = 182 * frame; // after 239360 - 7680
    const auto starts =
        processorFor(loudWith(450000, {{tooEarly - frame, tooEarly + frame}, {pastLatest - frame, pastLatest + frame}}))
            .silenceAlignedChunkStarts(239360, 207360, false);
    EXPECT_EQ(startsOf(starts), (std::vector<std::int64_t>{0, 207360, 414720}));
}

TEST(ChunkLayoutTest, SpeechEndIgnoresTrailingSilence) {
    const std::int64_t total = 100000;
    EXPECT_EQ(processorFor(loudWith(total, {})).speechEndSamples(), total);
    // With no loud block at all the full length comes back, not 0.
    EXPECT_EQ(processorFor(std::vector<float>(total)).speechEndSamples(), total);
    EXPECT_EQ(processorFor({}).speechEndSamples(), 0);
    // Three seconds of silence after sound that ends inside a block: the block's end counts.
    // Blocks are counted back from the end, so the loud block found is [51360, 52640).
    EXPECT_EQ(processorFor(loudWith(total, {{51900, total}})).speechEndSamples(), 52640);
}

} // namespace
} // namespace norvox
