/*
 * Checks how speech probabilities, one per 4096-sample chunk, become segments in seconds. The
 * configuration tests come first: which values are refused, and how durations and thresholds turn
 * into the sample counts and limits the segmentation works with. Most of the rest is a table that
 * feeds scripted probabilities straight to the segmentation, with expected bounds worked out in
 * samples at 16000 per second. A last test takes the same speech-then-silence pattern through the
 * model and compares the cut audio too.
 */
#include "tests/Norvox/VAD/VadFixture.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using Parameters = VadSegmentationConfig::Parameters;
using ::testing::HasSubstr;
using vadtest::resultsOf;
using vadtest::runOf;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr std::int64_t chunk = 4096; // samples the detector analyses per call

// A segment from sample positions.
VadSegment samples(std::int64_t start, std::int64_t end) {
    // Position 42560, for example, becomes 2.66 seconds.
    return {static_cast<double>(start) / 16000, static_cast<double>(end) / 16000};
}

// Starts from the default parameters, so a case states just what it changes.
Parameters with(const std::function<void(Parameters&)>& change) {
    Parameters parameters;
    change(parameters);
    return parameters;
}

// The message must name the refused field. Infinity is accepted for the maximum speech duration,
// where it means no limit, but refused for silence and padding. Zero is fine for the minimums and
// padding, yet not for the maximum.
TEST(VadSegmentationConfigTest, RefusesValuesThatCannotBeUsed) {
    struct Case {
        const char* name;
        Parameters parameters;
        const char* refusedField; // null: accepted
    };
    const std::vector<Case> cases{
        {"defaults", {}, nullptr},
        {"zeros", with([](Parameters& p) {
             p.minSpeechDuration = p.minSilenceDuration = p.speechPadding = p.minSilenceAtMaxSpeech = 0;
             p.silenceThresholdForSplit = 0;
             p.negativeThreshold = 1.0f;
             p.negativeThresholdOffset = 0;
         }),
         nullptr},
        {"endless speech", with([](Parameters& p) { p.maxSpeechDuration = infinity; }), nullptr},
        {"negative speech", with([](Parameters& p) { p.minSpeechDuration = -0.1; }), "minSpeechDuration"},
        {"silence not a number", with([](Parameters& p) { p.minSilenceDuration = std::nan(""); }),
         "minSilenceDuration"},
        {"endless silence", with([](Parameters& p) { p.minSilenceDuration = infinity; }), "minSilenceDuration"},
        {"endless padding", with([](Parameters& p) { p.speechPadding = infinity; }), "speechPadding"},
        {"huge split silence", with([](Parameters& p) { p.minSilenceAtMaxSpeech = 2e9; }), "minSilenceAtMaxSpeech"},
        {"no speech", with([](Parameters& p) { p.maxSpeechDuration = 0; }), "maxSpeechDuration"},
        {"huge speech", with([](Parameters& p) { p.maxSpeechDuration = 1e300; }), "maxSpeechDuration"},
        {"speech not a number", with([](Parameters& p) { p.maxSpeechDuration = std::nan(""); }), "maxSpeechDuration"},
        {"split threshold above 1", with([](Parameters& p) { p.silenceThresholdForSplit = 1.1f; }),
         "silenceThresholdForSplit"},
        {"split threshold not a number", with([](Parameters& p) { p.silenceThresholdForSplit = nan; }),
         "silenceThresholdForSplit"},
        {"release below 0", with([](Parameters& p) { p.negativeThreshold = -0.1f; }), "negativeThreshold"},
        {"release not a number", with([](Parameters& p) { p.negativeThreshold = nan; }), "negativeThreshold"},
        {"negative offset", with([](Parameters& p) { p.negativeThresholdOffset = -0.01f; }), "negativeThresholdOffset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.refusedField) {
            EXPECT_NO_THROW(VadSegmentationConfig{c.parameters});
            continue;
        }
        try {
            VadSegmentationConfig config(c.parameters);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.refusedField));
        }
    }
}

// The maximum is reduced to leave room for one chunk and padding on both sides: 216704 is 224000
// samples (14 s) less 4096 and twice 1600.
TEST(VadSegmentationConfigTest, ConvertsDurationsAndThresholds) {
    const auto& defaults = VadSegmentationConfig::defaultValue();
    EXPECT_EQ(defaults.minSpeechSamples(), 2400);
    EXPECT_EQ(defaults.speechPaddingSamples(), 1600);
    EXPECT_EQ(defaults.maxSpeechSamples(), 216704);
    EXPECT_EQ(defaults.minSilenceSamples(), 12000);
    EXPECT_EQ(defaults.minSilenceAtMaxSpeechSamples(), 1568);
    EXPECT_EQ(VadSegmentationConfig(with([](Parameters& p) { p.maxSpeechDuration = infinity; })).maxSpeechSamples(),
              std::nullopt);
    // 0.1 s is 1600 samples, less than the 7296 taken off for the chunk and the paddings, so the
    // result stops at 0 instead of going negative.
    EXPECT_EQ(VadSegmentationConfig(with([](Parameters& p) { p.maxSpeechDuration = 0.1; })).maxSpeechSamples(), 0);

    struct Case {
        std::optional<float> negativeThreshold;
        float base;
        float onset;
        float release;
    };
    const std::vector<Case> cases{
        {std::nullopt, 0.85f, 0.85f, 0.85f - 0.15f}, // 0.70000005 in 32-bit floats
        {0.5f, 0.85f, 0.5f + 0.15f, 0.5f},
        {0.95f, 0.85f, 1.0f, 0.95f},
        {std::nullopt, 0.1f, 0.1f, 0.01f}, // raised, never negative
    };
    // Without an explicit release threshold the onset is the base and the release lies 0.15 below
    // it, but not under 0.01: a base of 0.1 would give -0.05. With one, the base is ignored and
    // the onset lies 0.15 above the release, capped at 1.
    for (const auto& c : cases) {
        const VadSegmentationConfig config(with([&](Parameters& p) { p.negativeThreshold = c.negativeThreshold; }));
        EXPECT_EQ(config.effectiveOnsetThreshold(c.base), c.onset);
        EXPECT_EQ(config.effectiveNegativeThreshold(c.base), c.release);
    }
    // Shows why the table writes the subtraction: the float result is not the one nearest to 0.7,
    // so a literal 0.7f would fail the exact comparison.
    EXPECT_EQ(0.85f - 0.15f, 0.70000005f);
}

// The count is the difference of the two truncated positions, not the truncated duration: 3 - 1 =
// 2, while 0.0001 s alone would give 1. A time that is not a number becomes 0, and one too large
// for the integer becomes its maximum.
TEST(VadSegmentTest, ConvertsTimesToSamples) {
    struct Case {
        VadSegment segment;
        std::int64_t start;
        std::int64_t end;
        std::int64_t count;
    };
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases{
        {{0.5, 1.25}, 8000, 20000, 12000},
        {{0.00009, 0.00019}, 1, 3, 2}, // truncated toward zero: 1.44 and 3.04
        {{std::nan(""), 1e300}, 0, top, top},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.segment.startSample(), c.start);
        EXPECT_EQ(c.segment.endSample(), c.end);
        EXPECT_EQ(c.segment.sampleCount(), c.count);
    }
    EXPECT_DOUBLE_EQ(VadSegment({0.5, 1.25}).duration(), 0.75);
}

// By default speech must last 2400 samples, 12000 samples of silence close it, and 1600 are added
// on both sides. A lone speech chunk at 12288 to 16384 thus becomes 10688 to 17984, but is dropped
// once the minimum is 0.3 s, or 4800 samples.
TEST(SpeechSegmentationTest, CutsPadsAndSplitsSpeech) {
    // With no minimum, the first quiet chunk closes the speech at once, so a gap of two chunks
    // separates two segments.
    const auto minSilence0 = with([](Parameters& p) { p.minSilenceDuration = 0; });
    // Two silences inside long speech: 2 chunks at 0.2, then 3 chunks at 0.5.
    const auto quietThenLong = runOf(5, 0.9f, runOf(2, 0.2f, runOf(5, 0.9f, runOf(3, 0.5f, runOf(45, 0.9f)))));
    // Two silences that miss any split threshold: 3 chunks, then 2 chunks, both at 0.5.
    const auto longThenShort = runOf(5, 0.9f, runOf(3, 0.5f, runOf(5, 0.9f, runOf(2, 0.5f, runOf(45, 0.9f)))));
    // The silences inside the long patterns do not close the speech: at the third quiet chunk 8192
    // samples have passed, fewer than 12000. They matter when the speech reaches its maximum at
    // chunk 53 (217088 > 216704) and a place to split is chosen among them. A split at the quiet
    // silence ends at 20480 + 1600 = 22080 and resumes at 28672 - 1600 = 27072.
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        // Segment ends are held to this length. The 235 chunks of the 60 s case cover 962560
        // samples, but the last segment stops at 960000.
        std::int64_t totalSamples;
        Parameters parameters;
        std::vector<VadSegment> segments;
    };
    // A probability that is not a number neither starts nor ends speech, so speech already open
    // runs on to the end of the audio. A silence too short to close the last segment is likewise
    // kept inside it.
    const std::vector<Case> cases{
        // The silence is timed from 40960 and closes at its fourth chunk: (0, 40960) + padding.
        {"speech then silence", runOf(10, 0.9f, runOf(10, 0.1f)), 81920, {}, {samples(0, 42560)}},
        {"one speech chunk", runOf(3, 0.1f, runOf(1, 0.9f, runOf(10, 0.1f))), 14 * chunk, {}, {samples(10688, 17984)}},
        {"one speech chunk, longer minimum",
         runOf(3, 0.1f, runOf(1, 0.9f, runOf(10, 0.1f))),
         14 * chunk,
         with([](Parameters& p) { p.minSpeechDuration = 0.3; }),
         {}},
        {"gap of 8192, default padding",
         runOf(3, 0.9f, runOf(2, 0.1f, runOf(3, 0.9f))),
         8 * chunk,
         minSilence0,
         {samples(0, 13888), samples(18880, 32768)}},
        {"gap of 8192, padding 0.3 s",
         runOf(3, 0.9f, runOf(2, 0.1f, runOf(3, 0.9f))),
         8 * chunk,
         with([](Parameters& p) {
             p.minSilenceDuration = 0;
             // 0.3 s is 4800 samples, and two of these exceed the gap of 8192. The gap is then
             // shared equally, 4096 to each side, so the segments meet at 16384 without
             // overlapping.
             p.speechPadding = 0.3;
         }),
         {samples(0, 16384), samples(16384, 32768)}},
        // Split 53 chunks after each start, at the chunk itself; the next range starts a chunk later.
        {"60 s of speech",
         runOf(235, 0.9f),
         960000,
         {},
         {samples(0, 218688), samples(219584, 439872), samples(440768, 661056), samples(661952, 882240),
          samples(883136, 960000)}},
        {"60 s of speech, no maximum",
         runOf(235, 0.9f),
         960000,
         with([](Parameters& p) { p.maxSpeechDuration = infinity; }),
         {samples(0, 960000)}},
        {"quiet silence preferred", quietThenLong, 60 * chunk, {}, {samples(0, 22080), samples(27072, 245760)}},
        {"longer silence once both pass",
         quietThenLong,
         60 * chunk,
         with([](Parameters& p) { p.silenceThresholdForSplit = 0.6f; }),
         {samples(0, 50752), samples(59840, 245760)}},
        {"none passes: the longest", longThenShort, 60 * chunk, {}, {samples(0, 22080), samples(31168, 245760)}},
        {"none passes: the latest",
         longThenShort,
         60 * chunk,
         with([](Parameters& p) { p.useMaxPossibleSilenceAtMaxSpeech = false; }),
         {samples(0, 54848), samples(59840, 245760)}},
        // 0.1 s leaves no room: every triggered chunk after the start splits.
        {"no room for speech",
         runOf(4, 0.9f),
         4 * chunk,
         with([](Parameters& p) { p.maxSpeechDuration = 0.1; }),
         {samples(0, 5696), samples(6592, 13888)}},
        {"short silence at the end", runOf(3, 0.9f, runOf(1, 0.1f)), 4 * chunk, {}, {samples(0, 16384)}},
        {"probability not a number", runOf(2, 0.9f, runOf(5, nan)), 7 * chunk, {}, {samples(0, 28672)}},
        {"no results", {}, 4096, {}, {}},
        {"no samples", runOf(2, 0.9f), 0, {}, {}},
    };
    // No model is given, because this form of segmentSpeech works on probabilities that are
    // already there.
    const VadManager vad(VadConfig::defaultValue(), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vad.segmentSpeech(resultsOf(c.probabilities), c.totalSamples, VadSegmentationConfig(c.parameters)),
                  c.segments);
    }
}

class SpeechAudioTest : public vadtest::VadTest {};

// The bounds match the first case of the table, and the cut piece must be the signal's own samples
// up to 42560, including the 1600 of padding. A signal without speech gives no pieces at all, not
// one empty piece.
TEST_F(SpeechAudioTest, SegmentsSignalsThroughTheModel) {
    const auto signal = testsupport::vad::chunksScoring(runOf(10, 0.9f, runOf(10, 0.1f)));
    const auto vad = detector();
    EXPECT_EQ(vad->segmentSpeech(signal, {}), std::vector<VadSegment>{samples(0, 42560)});
    const auto pieces = vad->segmentSpeechAudio(signal, {});
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], std::vector<float>(signal.begin(), signal.begin() + 42560));
    EXPECT_TRUE(vad->segmentSpeechAudio(testsupport::vad::chunksScoring(runOf(4, 0.1f)), {}).empty());
}

} // namespace
} // namespace norvox
