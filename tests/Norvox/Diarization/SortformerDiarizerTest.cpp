/*
 * Drives SortformerDiarizer as a stream over a fake model, from adding audio to finalizing.
 * addAudio only buffers, process runs the chunks whose right context has arrived and returns an
 * update if there were any, and finalizeSession makes the last tentative frames final and closes
 * the session until reset. The numbers follow from the default configuration: chunks of 6 frames,
 * 1 frame of left and 7 of right context, 8 mel frames to a frame and 4 slots. Other tests cover
 * refused configurations, models that are absent or of another geometry, cancellation, and reading
 * from a second thread.
 */
#include "tests/Norvox/Diarization/SortformerDiarizerFixture.hpp"

#include "Norvox/Diarization/SortformerFeatureLoader.hpp"
#include "platform/core/CancellationError.hpp"

#include <atomic>
#include <limits>
#include <thread>

namespace sortformertest {
namespace {

using norvox::DiarizerTimelineConfig;
using norvox::SortformerDiarizer;
using norvox::SortformerError;

// Counted from zero, frame 103 is the last of the (6 + 7) * 8 = 104 mel frames of the first chunk
// and its right context.
constexpr std::int64_t firstChunkSamples = 16680; // mel frame 103 complete
// A chunk advances by 6 frames of 8 mel frames with 160 samples each, so every further chunk needs
// this much more audio.
constexpr std::int64_t chunkStep = 7680;          // 48 mel frames

TEST_F(SortformerDiarizerTest, ChunksRunAsSoonAsTheirRightContextIsComplete) {
    const auto diarizer = makeDiarizer();
    const auto audio = toneOf(1, 4.0);
    diarizer->addAudio(std::span(audio).first(firstChunkSamples - 1));
    // One sample is missing for the right context, so there is no update yet.
    EXPECT_FALSE(diarizer->process());

    const auto first = diarizer->process(std::span(audio).subspan(firstChunkSamples - 1, 1), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkResult.startFrame, 0);
    // Predictions are flat, frame after frame with 4 slots each: 6 * 4 = 24 final and 7 * 4 = 28
    // tentative values. Index 1 is therefore slot 1 of frame 0.
    EXPECT_EQ(first->chunkResult.finalizedPredictions.size(), 24u);
    EXPECT_EQ(first->chunkResult.tentativePredictions.size(), 28u);
    EXPECT_EQ(first->chunkResult.finalizedPredictions[1], 0.99f); // the tone's slot
    EXPECT_EQ(first->chunkResult.finalizedPredictions[0], 0.01f);

    // Three chunks' worth at once: one update over all three, the last one's tentative frames.
    diarizer->addAudio(std::span(audio).subspan(firstChunkSamples, 3 * chunkStep), std::nullopt);
    const auto three = diarizer->process();
    ASSERT_TRUE(three);
    // The update starts where the first chunk ended and covers 3 * 6 = 18 frames. The tentative
    // frames of the earlier chunks are replaced by final ones, so only the last chunk's 7 remain.
    EXPECT_EQ(three->chunkResult.startFrame, 6);
    EXPECT_EQ(three->chunkResult.finalizedFrameCount, 18);
    EXPECT_EQ(three->chunkResult.tentativeFrameCount, 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 24);
    EXPECT_EQ(diarizer->timeline().numFinalizedFrames(), 24);
    EXPECT_FALSE(diarizer->process());
}

TEST_F(SortformerDiarizerTest, ResampledAudioCountsInTargetSamples) {
    struct Case {
        std::optional<std::int64_t> rate;
        std::size_t samples;
    };
    // 17600 samples at 16 kHz allow one chunk; as raw 44.1 kHz samples they would allow five.
    for (const auto& [rate, samples] : {Case{44100, 48510}, Case{std::nullopt, 17600}, Case{16000, 17600}}) {
        const auto diarizer = makeDiarizer();
        // The length is given in seconds, so 48510 samples at 44100 Hz and 17600 at 16000 Hz are
        // both 1.1 s and must lead to the same single chunk.
        const auto audio = testsupport::diarization::speakerTones({{0, 0.0, 10.0}},
                                                                  static_cast<double>(samples) /
                                                                      static_cast<double>(rate.value_or(16000)),
                                                                  static_cast<int>(rate.value_or(16000)))
                               .samples;
        // Without a rate the samples are taken as already being at the target rate of 16 kHz.
        diarizer->addAudio(audio, rate);
        const auto update = diarizer->process();
        ASSERT_TRUE(update) << samples;
        EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6) << samples;
    }
}

TEST_F(SortformerDiarizerTest, FinalizingMakesTheLastRightContextFinalAndDropsLaterAudio) {
    const auto diarizer = makeDiarizer();
    const auto audio = toneOf(2, 2.0);
    diarizer->process(std::span(audio).first(firstChunkSamples), std::nullopt);
    const auto last = diarizer->finalizeSession();
    ASSERT_TRUE(last);
    // No new chunk runs here; the 7 tentative frames become final, which makes 6 + 7 = 13 in
    // total.
    EXPECT_EQ(last->chunkResult.finalizedFrameCount, 7); // the first chunk's right context
    EXPECT_EQ(diarizer->numFramesProcessed(), 13);
    EXPECT_EQ(diarizer->timeline().numFinalizedFrames(), 13);
    EXPECT_EQ(diarizer->timeline().numTentativeFrames(), 0);

    for (int i = 0; i < 3; ++i) {
        diarizer->addAudio(audio);
        EXPECT_FALSE(diarizer->process(audio, std::nullopt));
    }
    // Audio was offered six times, twice in each round, but the warning appears once per session.
    EXPECT_EQ(log.messagesContaining("Audio added after finalizeSession is ignored").size(), 1u);
    EXPECT_FALSE(diarizer->finalizeSession());
    EXPECT_EQ(diarizer->timeline().numFinalizedFrames(), 13);

    // Reset clears the timeline and opens the session again, and also rearms the warning, which is
    // why the count reaches 2 below.
    diarizer->reset();
    EXPECT_EQ(diarizer->timeline().numFrames(), 0);
    diarizer->addAudio(audio);
    EXPECT_TRUE(diarizer->process());
    diarizer->finalizeSession();
    diarizer->addAudio(audio);
    EXPECT_EQ(log.messagesContaining("Audio added after finalizeSession is ignored").size(), 2u);
}

TEST_F(SortformerDiarizerTest, AStreamTooShortForAChunkFinalizesAnEmptyTimeline) {
    const auto diarizer = makeDiarizer();
    // 0.5 s are 8000 samples, less than half of what the first chunk needs, so finalizing has
    // neither a chunk to run nor tentative frames to keep.
    diarizer->addAudio(toneOf(0, 0.5));
    EXPECT_FALSE(diarizer->finalizeSession());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_EQ(diarizer->timeline().numFrames(), 0);
    EXPECT_FALSE(diarizer->timeline().hasSegments());
}

TEST_F(SortformerDiarizerTest, WithoutModelsAudioIsTakenButNothingRuns) {
    SortformerDiarizer diarizer(config, DiarizerTimelineConfig::sortformerDefault());
    EXPECT_FALSE(diarizer.isAvailable());
    // 1.5 s are 24000 samples, more than a first chunk needs, so the calls below fail for want of
    // a model and not of audio.
    const auto audio = toneOf(0, 1.5);
    diarizer.addAudio(audio);
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { diarizer.process(); }, [&] { diarizer.finalizeSession(); },
             [&] { diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {}); },
             [&] { diarizer.enrollSpeaker(audio, std::nullopt, "Ann", false); }}) {
        EXPECT_EQ(sortformerErrorOf(call).errorCase(), SortformerError::Case::notInitialized);
    }
    EXPECT_EQ(diarizer.timeline().numFrames(), 0);

    const auto loaded = makeDiarizer();
    // Cleanup puts a loaded diarizer back into the state of one that never had models.
    loaded->cleanup();
    EXPECT_FALSE(loaded->isAvailable());
    EXPECT_EQ(sortformerErrorOf([&] { loaded->process(); }).errorCase(), SortformerError::Case::notInitialized);
}

TEST_F(SortformerDiarizerTest, SizesTheFrameArithmeticDividesByMustBePositive) {
    for (auto field : {&norvox::SortformerConfig::numSpeakers, &norvox::SortformerConfig::subsamplingFactor,
                       &norvox::SortformerConfig::melStride, &norvox::SortformerConfig::melFeatures,
                       &norvox::SortformerConfig::sampleRate}) {
        // A fresh copy each time, so that only one field is zero and the error can come from no
        // other.
        auto broken = config;
        broken.*field = 0;
        const auto error =
            sortformerErrorOf([&] { SortformerDiarizer(broken, DiarizerTimelineConfig::sortformerDefault()); });
        EXPECT_EQ(error.errorCase(), SortformerError::Case::configurationError);
        // The message begins differently for each field, so only the part they share is checked.
        EXPECT_NE(std::string(error.what()).find(" 0 is not positive"), std::string::npos) << error.what();
    }
}

TEST_F(SortformerDiarizerTest, ContextsAndCapacitiesOutOfRangeAreRefusedBeforeAnyBufferIsSized) {
    // The bundle is written from the valid configuration, so loading can fail only because of the
    // broken one passed with it.
    const auto model = testsupport::sortformer::writeSortformerModel(
        bundles.path(), testsupport::sortformer::SortformerModelSpec::forConfig(config), "Model");
    const struct {
        std::int64_t norvox::SortformerConfig::*field;
        std::int64_t value;
        const char* text;
    } cases[] = {
        {&norvox::SortformerConfig::chunkRightContext, -1, "chunkRightContext -1 is negative"},
        {&norvox::SortformerConfig::chunkRightContext, -14, "chunkRightContext -14 is negative"},
        {&norvox::SortformerConfig::chunkLeftContext, -1, "chunkLeftContext -1 is negative"},
        {&norvox::SortformerConfig::fifoLen, -20, "fifoLen -20 is negative"},
        {&norvox::SortformerConfig::spkcacheLen, -1, "spkcacheLen -1 is negative"},
        {&norvox::SortformerConfig::chunkRightContext, std::numeric_limits<std::int64_t>::max(),
         "chunk frames does not fit 64 bits"},
        {&norvox::SortformerConfig::fifoLen, std::numeric_limits<std::int64_t>::max() / 2, "FIFO does not fit 64 bits"},
    };
    for (const auto& c : cases) {
        auto broken = config;
        broken.*c.field = c.value;
        // Diarizer, model loading and feature loader each take a configuration on their own, so
        // each must refuse it with the same text.
        const std::function<void()> users[] = {
            [&] { SortformerDiarizer(broken, DiarizerTimelineConfig::sortformerDefault()); },
            [&] { norvox::SortformerModels::load(broken, model, platform::coreml::MLComputeUnits::cpuOnly); },
            [&] { norvox::SortformerFeatureLoader(broken, toneOf(0, 1.0)); },
        };
        for (const auto& use : users) {
            const auto error = sortformerErrorOf(use);
            EXPECT_EQ(error.errorCase(), SortformerError::Case::configurationError) << c.text;
            EXPECT_EQ(std::string(error.what()), std::string("Configuration error: ") + c.text);
        }
    }
}

TEST_F(SortformerDiarizerTest, TheTimelineTakesTheModelsSlotsAndTheCallersFrameDuration) {
    // The 2 speakers asked for here give way to the model's 4 slots, while frame duration and
    // threshold stay as the caller set them.
    auto timeline = DiarizerTimelineConfig::defaultValue(2, 0.1f);
    timeline.onsetThreshold = 0.7f;
    const auto diarizer = makeDiarizer("sortformer.fake.streaming", std::nullopt, timeline);
    EXPECT_EQ(diarizer->timeline().config().numSpeakers, 4);
    EXPECT_EQ(diarizer->timeline().config().frameDurationSeconds, 0.1f);
    EXPECT_EQ(diarizer->timeline().config().onsetThreshold, 0.7f);
    EXPECT_EQ(diarizer->numSpeakers(), 4);
    EXPECT_EQ(diarizer->targetSampleRate(), 16000);
    // 16000 / (160 * 8) = 12.5 frames per second: the rate comes from the model's configuration,
    // not from the timeline's 0.1 s, which would give 10.
    EXPECT_NEAR(*diarizer->modelFrameHz(), 12.5, 1e-5);
}

TEST_F(SortformerDiarizerTest, AModelOfAnotherGeometryIsReportedAndStillDiarizes) {
    const auto diarizer =
        makeDiarizer("sortformer.fake.streaming", std::map<std::string, std::string>{{"chunk_len", "340"},
                                                                                     {"chunk_left_context", "1"},
                                                                                     {"chunk_right_context", "7"},
                                                                                     {"fifo_len", "40"},
                                                                                     {"spkcache_len", "188"}});
    EXPECT_TRUE(log.contains("Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This "
                             "produces incorrect and much slower diarization (issue #726). diarizer(chunkLen=6, "
                             "leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188) vs model(chunkLen=340, leftCtx=1, "
                             "rightCtx=7, fifoLen=40, spkcacheLen=188). Construct SortformerDiarizer with the "
                             "SortformerConfig matching the model variant."));
    EXPECT_TRUE(diarizer->process(toneOf(0, 1.1), std::nullopt));
    // The mismatch is reported when the model is installed, and running a chunk does not repeat
    // it.
    EXPECT_EQ(log.messagesContaining("Sortformer config mismatch").size(), 1u);
    log.clear();
    makeDiarizer();
    EXPECT_FALSE(log.contains("Sortformer config mismatch"));
}

TEST_F(SortformerDiarizerTest, ACancelledTokenStopsTheChunkLoop) {
    platform::CancellationToken token;
    // The diarizer takes the token at construction; cancelling the caller's token afterwards still
    // reaches it.
    SortformerDiarizer diarizer(config, DiarizerTimelineConfig::sortformerDefault(), token);
    diarizer.initialize(norvox::SortformerModels::load(
        config,
        testsupport::sortformer::writeSortformerModel(bundles.path(),
                                                      testsupport::sortformer::SortformerModelSpec::forConfig(config)),
        platform::coreml::MLComputeUnits::cpuOnly));
    token.cancel();
    // 1.1 s are enough for a chunk, so the loop is entered and meets the cancelled token; a
    // shorter stream might return without looking at it.
    EXPECT_THROW(diarizer.process(toneOf(0, 1.1), std::nullopt), platform::CancellationError);
    EXPECT_THROW(diarizer.processComplete(toneOf(0, 2.0), std::nullopt, std::nullopt, true, {}),
                 platform::CancellationError);
}

TEST_F(SortformerDiarizerTest, ReadersSeeWholeChunksWhileAudioStreams) {
    const auto diarizer = makeDiarizer();
    const auto audio = toneOf(3, 6.0);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const auto frames = diarizer->numFramesProcessed();
            // The count grows by whole chunks of 6, so any other remainder would mean a reader saw
            // a half-applied one. The stream is not finalized in this test, because the 7 frames
            // added then would break the rule.
            EXPECT_EQ(frames % 6, 0);
            (void)diarizer->timeline().speakers();
            (void)diarizer->state();
            (void)diarizer->isAvailable();
        }
    });
    // Pieces of 1000 samples are much smaller than a chunk, so most calls only buffer and the
    // reader gets many chances to run in between.
    for (std::size_t at = 0; at < audio.size(); at += 1000)
        diarizer->process(std::span(audio).subspan(at, std::min<std::size_t>(1000, audio.size() - at)), std::nullopt);
    done = true;
    // The reader uses the diarizer and the flag by reference, so it has to end before they go out
    // of scope.
    reader.join();
    EXPECT_EQ(diarizer->numFramesProcessed(), diarizer->timeline().numFinalizedFrames());
}

} // namespace
} // namespace sortformertest
