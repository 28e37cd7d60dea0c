/*
 * Runs Nemotron3Diarizer end to end on fake models: audio goes in by appendAudio() and comes out
 * of processBufferedAudio() and finishStream() as chunks of 10 ms speaker probabilities, or out of
 * processComplete() in one piece. The tests hold both routes to identical values, and also cover
 * the split graph, speech masks, failing predictions and single steps. A stream ends with
 * finishStream() and takes audio again only after reset(). The last part checks segments(), which
 * turns probabilities into speaker turns without a model.
 */
#include "Norvox/Diarization/Nemotron3/Nemotron3Diarizer.hpp"
#include "Norvox/Diarization/DiarizationDER.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3Error.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Nemotron3Fakes.hpp"
#include "tests/support/SpeakerTones.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace norvox {
namespace {

using platform::coreml::MLComputeUnits;
using testsupport::diarization::speakerTones;
using testsupport::diarization::ToneTurn;

// Speaker, start and end in seconds. The turns do not overlap and have half a second of silence
// between them, so each one should come back as a single segment.
const std::vector<ToneTurn> turns{{0, 0.3, 2.1}, {1, 2.6, 4.4}, {2, 4.9, 6.6}};

class Nemotron3DiarizerTest : public ::testing::Test {
protected:
    // Writes a fake model folder made for this config and loads it on the CPU, so the model's
    // shapes match the geometry in use. The optional spec changes the output type, the handling of
    // backings and the kernel kind.
    Nemotron3Diarizer diarizer(const Nemotron3Config& config, const testsupport::nemotron3::ModelSpec& spec = {}) {
        const auto folder = dir.path() / config.modelFileName;
        testsupport::nemotron3::writeModelFolder(folder, config, spec);
        return Nemotron3Diarizer(config, Nemotron3Models::load(config, folder, MLComputeUnits::cpuOnly));
    }

    // Joins the chunks in the order they were returned. Each holds only its own core frames, so
    // the result can be compared directly with a whole-recording run.
    static std::vector<float> concatenated(const std::vector<Nemotron3ChunkResult>& results) {
        std::vector<float> out;
        for (const auto& result : results)
            out.insert(out.end(), result.probabilities.begin(), result.probabilities.end());
        return out;
    }

    testsupport::TempHome home;
    testsupport::TempDir dir;
    testsupport::LogCapture log;
};

// 16000 samples give 16000 / 160 + 1 = 101 mel frames once flushed, but a chunk of this preset
// waits for 104, so nothing comes out earlier. The flush then gives the full core of 9 × 8 = 72
// frames and the remaining 29.
TEST_F(Nemotron3DiarizerTest, OneSecondStreamsNothingUntilTheFlushThenSeventyTwoAndTwentyNineFrames) {
    auto d = diarizer(Nemotron3Config::fast);
    d.appendAudio(std::vector<float>(16000, 0.0f));
    EXPECT_TRUE(d.processBufferedAudio().empty());
    const auto results = d.finishStream();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].frameCount, 72);
    EXPECT_EQ(results[1].frameCount, 29); // shortened from 32
    EXPECT_EQ(results[1].probabilities.size(), 29u * 8u);
    EXPECT_EQ(d.streamedFrameCount(), 101);
    // A second flush returns nothing and leaves the frame count alone, so calling it twice is
    // harmless to the totals.
    EXPECT_TRUE(d.finishStream().empty());
    EXPECT_EQ(d.streamedFrameCount(), 101);

    // Audio after the end of the stream is dropped, with one warning, until a reset.
    d.appendAudio(std::vector<float>(16000, 0.0f));
    d.appendAudio(std::vector<float>(16000, 0.0f));
    EXPECT_TRUE(d.processBufferedAudio().empty());
    EXPECT_EQ(log.messagesContaining("appended after finishStream()").size(), 1u);
    d.reset();
    EXPECT_EQ(d.streamedFrameCount(), 0);
    d.appendAudio(std::vector<float>(16000, 0.0f));
    EXPECT_EQ(d.finishStream().size(), 2u);
    EXPECT_EQ(d.streamedFrameCount(), 101);
}

TEST_F(Nemotron3DiarizerTest, StreamingInAnyPiecesEqualsTheWholeRecordingAndFindsTheToneSpeakers) {
    const auto audio = speakerTones(turns, 7.0);
    auto d = diarizer(Nemotron3Config::fast);
    const auto whole = d.processComplete(audio.samples);
    // 7 s are 112000 samples, which make 700 + 1 frames. At 72 frames a chunk that takes 10
    // chunks, the last one holding 701 - 9 × 72 = 53 frames.
    ASSERT_EQ(whole.frameCount, 701);
    EXPECT_EQ(whole.probabilities.size(), 701u * 8u);
    EXPECT_EQ(d.lastProfile().chunkCount, 10);
    EXPECT_EQ(d.lastProfile().skippedChunks, 0);
    EXPECT_GT(d.lastProfile().totalSeconds, 0.0);

    // 160 samples are exactly one 10 ms hop, while 10000 are 62.5 hops, so the second size cuts in
    // the middle of a frame.
    for (const std::size_t piece : {std::size_t{160}, std::size_t{10000}}) {
        d.reset();
        std::vector<Nemotron3ChunkResult> results;
        for (std::size_t at = 0; at < audio.samples.size(); at += piece) {
            d.appendAudio(std::span(audio.samples).subspan(at, std::min(piece, audio.samples.size() - at)));
            for (auto& result : d.processBufferedAudio())
                results.push_back(std::move(result));
        }
        for (auto& result : d.finishStream())
            results.push_back(std::move(result));
        EXPECT_EQ(d.streamedFrameCount(), 701) << piece;
        // Compared without tolerance: how the audio is cut must not change a single probability.
        EXPECT_EQ(concatenated(results), whole.probabilities) << piece;
    }

    // Tone k sits in slot k; every turn comes back within a frame of the fake's encoder resolution.
    const auto found = Nemotron3Diarizer::segments(whole.probabilities, whole.frameCount, 8, 0.5f, 0.01f, 0.0f);
    std::vector<DERSpeakerSegment> hypothesis;
    hypothesis.reserve(found.size());
    for (const auto& segment : found)
        hypothesis.push_back({"tone" + std::to_string(segment.speakerIndex), segment.startSeconds, segment.endSeconds});
    EXPECT_EQ(found.size(), 3u);
    EXPECT_DOUBLE_EQ(DiarizationDER::compute(audio.truth, hypothesis, 0.01, 0.25).der, 0.0);
}

// Both presets have chunks of 32, a right context of 4 and a FIFO of 40, so they cut the audio
// alike, and the differing graph and state packing must not show in the values.
TEST_F(Nemotron3DiarizerTest, TheSplitGraphGivesTheMonolithicResults) {
    const auto audio = speakerTones(turns, 7.0);
    auto split = diarizer(*Nemotron3Config::preset("fast32-split"));
    auto monolithic = diarizer(Nemotron3Config::fast32);
    const auto expected = monolithic.processComplete(audio.samples);
    const auto result = split.processComplete(audio.samples);
    EXPECT_EQ(result.frameCount, expected.frameCount);
    EXPECT_EQ(result.probabilities, expected.probabilities);
}

TEST_F(Nemotron3DiarizerTest, ASpeechMaskSkipsChunksWithoutSpeechInTheirCore) {
    const auto audio = speakerTones(turns, 3.0).samples;
    auto d = diarizer(Nemotron3Config::fast);
    // 3 s give 301 frames in 5 chunks, four of 72 and one of 13. With no speech marked, the model
    // is not run at all, yet the skipped chunks still fill their frames with zeros so that the
    // timeline keeps its length.
    const auto silent = d.processComplete(audio, std::vector<bool>(301, false));
    EXPECT_EQ(silent.frameCount, 301);
    EXPECT_TRUE(std::all_of(silent.probabilities.begin(), silent.probabilities.end(), [](float p) { return p == 0; }));
    EXPECT_EQ(d.lastProfile().skippedChunks, 5);
    EXPECT_EQ(d.lastProfile().chunkCount, 0);

    // A mask that ends inside the first core leaves the rest as silence.
    std::vector<bool> early(40, false);
    // Frame 39 lies in the first core, frames 0 to 71, so that chunk runs and the other four are
    // skipped. Frames past the end of the mask count as silence.
    early[39] = true;
    const auto partial = d.processComplete(audio, early);
    EXPECT_EQ(d.lastProfile().chunkCount, 1);
    EXPECT_EQ(d.lastProfile().skippedChunks, 4);
    // The first chunk starts from a fresh state in both runs, so its 72 frames must agree with the
    // unmasked result.
    const auto full = d.processComplete(audio);
    EXPECT_TRUE(std::equal(full.probabilities.begin(), full.probabilities.begin() + std::ptrdiff_t{72} * 8,
                           partial.probabilities.begin()));
    EXPECT_TRUE(std::all_of(partial.probabilities.begin() + std::ptrdiff_t{72} * 8, partial.probabilities.end(),
                            [](float p) { return p == 0; }));

    // No samples give no frames at all, not the single one that samples / 160 + 1 would suggest.
    const auto empty = d.processComplete({});
    EXPECT_EQ(empty.frameCount, 0);
    EXPECT_TRUE(empty.probabilities.empty());
}

TEST_F(Nemotron3DiarizerTest, AFailedChunkIsConsumedAndTheStreamGoesOnAfterIt) {
    // Predictions 2 and 3 fail: the second chunk, and its retry without backings.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The failing kind looks up the fake monolithic kind when a kernel is made, so the fakes must
    // be registered before the diarizer loads its model.
    testsupport::nemotron3::registerNemotron3FakeKinds();
    const platform::coreml::MLModelKindRegistry::ScopedRegistration failing(
        "nemotron3.test.failing",
        std::make_shared<platform::coreml::MLFunctionKind>([calls](const platform::coreml::MLKindContext& context) {
            const auto base =
                platform::coreml::MLModelKindRegistry::shared().kind("nemotron3.fake.monolithic")->makeKernel(context);
            return [calls, base](const platform::coreml::MLKernelCall& call) {
                // The counter is shared by all kernels of this kind and also lives in the test,
                // which can set it back to script a second failure.
                const int n = ++*calls;
                if (n == 2 || n == 3) throw std::runtime_error("scripted failure");
                return base->predict(call);
            };
        }));
    auto d = diarizer(Nemotron3Config::fast, {"float32", true, false, "nemotron3.test.failing"});
    const auto audio = speakerTones(turns, 3.0).samples; // 299 mel frames before the flush: chunks 1-3
    d.appendAudio(audio);
    // The first chunk succeeds and is counted, but the exception takes its result along with it:
    // the caller sees 72 streamed frames and no probabilities for them.
    EXPECT_ANY_THROW(d.processBufferedAudio());
    EXPECT_EQ(d.streamedFrameCount(), 72);
    // Goes on with the third chunk. The failed one is neither tried again nor counted, so the
    // total is 72 + 72 = 144 although 216 core frames have passed.
    const auto rest = d.processBufferedAudio();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(d.streamedFrameCount(), 144);

    // A failed whole-recording run leaves the last profile as it was.
    const auto good = d.processComplete(audio);
    const auto profile = d.lastProfile();
    *calls = 1;
    // With the counter at 1 the next prediction is number 2, so this run already fails on its
    // first chunk.
    EXPECT_ANY_THROW(d.processComplete(audio));
    EXPECT_EQ(d.lastProfile().totalSeconds, profile.totalSeconds);
    EXPECT_EQ(d.lastProfile().chunkCount, profile.chunkCount);
    EXPECT_EQ(good.frameCount, 301);
}

TEST_F(Nemotron3DiarizerTest, StepRunsOneChunkOnTheCurrentState) {
    auto d = diarizer(Nemotron3Config::fast);
    const std::vector<float> features(std::size_t{104} * 128, -16.0f);
    // The right offset of 32 mel frames is 4 encoder frames of context, which leaves 13 - 4 = 9
    // encoder frames, or 72 output frames. step() works on the diarizer's state but does not add
    // to the streamed frame count.
    const auto result = d.step(features, 104, 0, 32);
    EXPECT_EQ(result.frameCount, 72);
    EXPECT_EQ(d.streamedFrameCount(), 0);
    EXPECT_EQ(d.step(features, 1, 0, 0).frameCount, 8); // one valid encoder frame
}

// A segment of frames [start, end) of 10 ms.
Nemotron3Segment frames(std::int64_t speaker, int start, int end) {
    // Multiplies in float so that the expected bounds carry the same rounding as a frame index
    // times the 0.01f passed to segments().
    return {speaker, 0.01f * static_cast<float>(start), 0.01f * static_cast<float>(end)};
}

// A run lasts while the probability is strictly above the threshold and is kept when it is at
// least the minimum long. With a minimum of 0.02 s, frames 0 to 2 just pass and the single frame 3
// is dropped.
TEST(Nemotron3SegmentsTest, RunsAboveTheThresholdBecomeSegments) {
    using Segments = std::vector<Nemotron3Segment>;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        std::int64_t frames, speakers;
        float minimum;
        Segments expected;
    };
    // Values are stored frame by frame with the speakers side by side. In "sorted by start" the
    // pairs are (0.1, 0.9), (0.9, 0.9), (0.9, 0.1), so speaker 1 starts at frame 0 and comes
    // before speaker 0, who starts at frame 1.
    const Case cases[] = {
        {"short last run dropped", {0.6f, 0.6f, 0.4f, 0.7f}, 4, 1, 0.02f, {frames(0, 0, 2)}},
        {"every run without minimum", {0.6f, 0.6f, 0.4f, 0.7f}, 4, 1, 0.0f, {frames(0, 0, 2), frames(0, 3, 4)}},
        {"the threshold itself ends a run", {0.7f, 0.5f, 0.7f}, 3, 1, 0.0f, {frames(0, 0, 1), frames(0, 2, 3)}},
        {"not-a-number ends a run", {0.7f, nan, 0.7f}, 3, 1, 0.0f, {frames(0, 0, 1), frames(0, 2, 3)}},
        {"sorted by start", {0.1f, 0.9f, 0.9f, 0.9f, 0.9f, 0.1f}, 3, 2, 0.0f, {frames(1, 0, 2), frames(0, 1, 3)}},
        {"same frame: speaker 0 first", {0.9f, 0.9f}, 1, 2, 0.0f, {frames(0, 0, 1), frames(1, 0, 1)}},
        {"extra values ignored", {0.9f, 0.9f, 0.9f}, 1, 2, 0.0f, {frames(0, 0, 1), frames(1, 0, 1)}},
        {"nothing", {}, 0, 8, 0.0f, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Nemotron3Diarizer::segments(c.probabilities, c.frames, c.speakers, 0.5f, 0.01f, c.minimum),
                  c.expected)
            << c.name;
    const std::vector<float> three{0.9f, 0.9f, 0.9f};
    // 2 frames of 2 speakers need 4 values and only 3 are there. Surplus values are ignored, but
    // missing ones throw.
    EXPECT_THROW(Nemotron3Diarizer::segments(three, 2, 2, 0.5f, 0.01f, 0), Nemotron3Error);
    EXPECT_THROW(Nemotron3Diarizer::segments(three, -1, 1, 0.5f, 0.01f, 0), Nemotron3Error);
    EXPECT_THROW(Nemotron3Diarizer::segments(three, 1, -1, 0.5f, 0.01f, 0), Nemotron3Error);
    // The frame count times 8 does not fit in 64 bits, so the size check must notice this rather
    // than compare a wrapped product.
    EXPECT_THROW(Nemotron3Diarizer::segments(three, std::numeric_limits<std::int64_t>::max(), 8, 0.5f, 0.01f, 0),
                 Nemotron3Error);
}

} // namespace
} // namespace norvox
