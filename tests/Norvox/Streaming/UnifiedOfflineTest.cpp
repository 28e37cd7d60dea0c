/*
 * Tests the offline engine, which cuts a whole recording into overlapping 15 s windows, encodes
 * each one and joins the tokens into a single transcript with timings. The first two tests check
 * the window layout and the timing rules without any models. The others load fake model bundles
 * and feed scripted audio, in which each frame carries a chosen token or silence, so the expected
 * text is known beforehand. Audio can be passed in one call, or collected by appendAudio() and
 * transcribed by finish().
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/StreamingModelVariant.hpp"
#include "Norvox/Streaming/UnifiedAsrManager.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/UnifiedFakes.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

namespace unified = testsupport::unified;
using platform::coreml::MLComputeUnits;

TEST(UnifiedBatchLayout, CutsFifteenSecondWindowsOverlappingByTwo) {
    const UnifiedBatchLayout layout{UnifiedConfig{}};
    // 15 s are 187.5 frames; the window is cut down to 187 whole frames, 187 * 1280 = 239360
    // samples.
    EXPECT_EQ(layout.windowSamples(), 239360);
    EXPECT_EQ(layout.overlapSamples(), 32000);
    struct Case {
        std::int64_t samples;
        std::vector<std::int64_t> startFrames;
    };
    // Windows start 239360 - 32000 = 207360 samples apart, which is 162 frames. One sample more
    // than a window already needs a second one. For 480000 samples the second window ends at
    // 446720, so a third follows.
    for (const auto& [samples, startFrames] :
         {Case{0, {}}, Case{1, {0}}, Case{239360, {0}}, Case{239361, {0, 162}}, Case{480000, {0, 162, 324}}}) {
        SCOPED_TRACE(samples);
        std::vector<std::int64_t> frames;
        for (const auto start : layout.chunkStarts(samples))
            frames.push_back(start / 1280);
        EXPECT_EQ(frames, startFrames);
    }
}

TEST(UnifiedAsrManager, TimesTokensOnTheFrameGridWithinTheClip) {
    const TokenVocabulary vocabulary{{5, "\u2581a"}, {6, "b"}};
    const std::vector<ChunkToken> tokens{{5, 3, 0.9f, 0}, {7, 3, 0.8f, 0}, {6, 3, 0.7f, 0}, {5, 10, 0.6f, 0}};
    // A token ends at the next token's start or one frame after its own, whichever is earlier, and
    // not after the clip. The last one starts at 10 * 0.08 = 0.8 and would end at 0.88, so a clip
    // of 0.85 s cuts it.
    const auto timings = UnifiedAsrManager::tokenTimings(tokens, 0.08, vocabulary, 0.85);
    ASSERT_EQ(timings.size(), 3u); // id 7 has no piece
    EXPECT_EQ(timings[0].token, " a");
    EXPECT_DOUBLE_EQ(timings[0].endTime, timings[0].startTime); // two tokens in a frame
    EXPECT_DOUBLE_EQ(timings[1].endTime, timings[1].startTime + 0.08);
    EXPECT_DOUBLE_EQ(timings[2].endTime, 0.85); // cut at the clip's end
    EXPECT_FLOAT_EQ(timings[2].confidence, 0.6f);
    // Never before its own start.
    EXPECT_DOUBLE_EQ(UnifiedAsrManager::tokenTimings(tokens, 0.08, vocabulary, 0.7).back().endTime, 0.8);
}

class UnifiedOfflineTest : public ::testing::Test {
protected:
    std::filesystem::path bundle(unified::UnifiedBundleSpec spec = {}) {
        // The spec's configuration is replaced, so that the bundle has the same geometry as the
        // engine built in loaded().
        spec.config = unified::smallConfig(13, 13);
        return unified::writeUnifiedBundle(models.path() / std::to_string(++folders_), spec);
    }
    std::unique_ptr<UnifiedAsrManager> loaded(const unified::UnifiedBundleSpec& spec = {}) {
        auto engine =
            std::make_unique<UnifiedAsrManager>(nullptr, unified::smallConfig(13, 13), UnifiedEncoderPrecision::int8);
        engine->loadModelsFrom(bundle(spec));
        return engine;
    }

    testsupport::TempHome home;
    testsupport::TempDir models;
    testsupport::LogCapture log;
    unified::UnifiedFakeKinds kinds;

private:
    int folders_ = 0;
};

TEST_F(UnifiedOfflineTest, TranscribesARecordingAcrossItsWindows) {
    auto engine = loaded();
    EXPECT_TRUE(log.contains("Parakeet Unified offline models loaded (15 s window, 2 s overlap)."));
    unified::ScriptedAudio clip;
    std::string expected;
    for (int frame = 0; frame < 375; ++frame) { // 30 s
        // Tokens sit on frames 1, 5, 9 and so on up to 373, with ids running from 1 to 60 and
        // round again, so a lost or repeated word changes the text.
        if (frame % 4 != 1) {
            clip.silence();
            continue;
        }
        const int id = 1 + (frame / 4) % 60;
        clip.token(id);
        expected += (expected.empty() ? "w" : " w") + std::to_string(id);
    }
    const auto samples = clip.samples();
    const auto result = engine->transcribeWithTimings(samples);
    // Tokens in the 2 s overlaps are seen by two windows, yet each word may appear only once.
    EXPECT_EQ(result.text, expected);
    EXPECT_EQ(engine->transcribe(samples), expected);
    // Three windows, each encoded from a full 15 s buffer with its real length.
    EXPECT_EQ(kinds.log().melFrames(), (std::vector<std::int64_t>(6, 1501)));
    EXPECT_EQ(kinds.log().melLengths()[0], 239360 / 160);
    // The third window starts at 2 * 207360 = 414720 and has 65280 samples left, which are 408 mel
    // frames.
    EXPECT_EQ(kinds.log().melLengths()[2], (480000 - 2 * 207360) / 160);
    ASSERT_FALSE(result.tokenTimings.empty());
    EXPECT_NEAR(result.tokenTimings.back().startTime, 373 * 0.08, 1e-9);

    // One sample is one window; no samples none.
    kinds.log().reset();
    EXPECT_EQ(engine->transcribe(std::vector<float>(1)), "");
    EXPECT_EQ(engine->transcribe(std::vector<float>{}), "");
    // The single entry belongs to the one-sample clip, whose length rounds down to 0 mel frames.
    // The empty clip never reached the encoder.
    EXPECT_EQ(kinds.log().melLengths(), std::vector<std::int64_t>{0});
}

TEST_F(UnifiedOfflineTest, FinishTranscribesWhatWasCollectedAndKeepsItOnFailure) {
    unified::UnifiedBundleSpec spec;
    spec.failOnCall = 1;
    auto engine = loaded(spec);
    std::vector<std::string> partials;
    // Recording both values shows that the stored transcript is already updated when the callback
    // runs.
    engine->setPartialTranscriptCallback(
        [&](const std::string& text) { partials.push_back(text + "|" + engine->getPartialTranscript()); });
    const auto samples = unified::ScriptedAudio().silence(2).token(8).silence(3).samples();
    engine->appendAudio(*testsupport::audio::monoBuffer(samples));
    engine->processBufferedAudio(); // collects only
    EXPECT_EQ(kinds.log().encoderRuns(), 0);
    EXPECT_THROW(engine->finish(), std::exception);
    // A failed finish() must not report a transcript.
    EXPECT_TRUE(partials.empty());
    EXPECT_EQ(engine->finish(), "w8"); // the audio stayed and is tried again
    EXPECT_EQ(engine->getPartialTranscript(), "w8");
    EXPECT_EQ(engine->finish(), ""); // nothing collected: still a result and a callback
    EXPECT_EQ(partials, (std::vector<std::string>{"w8|w8", "|"}));

    engine->reset();
    EXPECT_EQ(engine->getPartialTranscript(), "");
    engine->cleanup();
    EXPECT_TRUE(log.contains("UnifiedAsrManager resources cleaned up"));
    try {
        engine->transcribe(samples);
        ADD_FAILURE();
    } catch (const ASRError& error) {
        // Once cleanup() has released the models, transcribing fails as it would before a load.
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
}

TEST_F(UnifiedOfflineTest, LoadsTheEncoderAsTheComputeUnitsAllow) {
    struct Case {
        UnifiedEncoderPrecision precision;
        MLComputeUnits given;
        MLComputeUnits encoder;
    };
    // Only the 8-bit encoder with `all` units is changed, to CPU and Neural Engine. An explicit
    // restriction such as cpuOnly is kept, and decoder and joint run on the CPU in every case.
    for (const auto& [precision, given, encoder] :
         {Case{UnifiedEncoderPrecision::int8, MLComputeUnits::all, MLComputeUnits::cpuAndNeuralEngine},
          Case{UnifiedEncoderPrecision::fp16, MLComputeUnits::all, MLComputeUnits::all},
          Case{UnifiedEncoderPrecision::int8, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly}}) {
        auto configuration = std::make_shared<platform::coreml::MLModelConfiguration>();
        configuration->setComputeUnits(given);
        unified::UnifiedBundleSpec spec;
        // The bundle has to contain the encoder of the precision that the engine will look for.
        spec.precision = std::string(rawValue(precision));
        UnifiedAsrManager engine(configuration, unified::smallConfig(13, 13), precision);
        engine.loadModelsFrom(bundle(spec));
        EXPECT_EQ(engine.models()->encoder->configuration().computeUnits(), encoder);
        EXPECT_EQ(engine.models()->decoder->configuration().computeUnits(), MLComputeUnits::cpuOnly);
        EXPECT_EQ(engine.models()->jointDecision->configuration().computeUnits(), MLComputeUnits::cpuOnly);
    }

    // The catalog's offline engine: 70 / 13 / 13 and the 8-bit encoder.
    const auto built = createManager(StreamingModelVariant::parakeetUnifiedOffline15s);
    // A cast to a reference throws on a wrong type, so the test also proves which engine the
    // catalog builds.
    const auto& offline = dynamic_cast<const UnifiedAsrManager&>(*built);
    EXPECT_EQ(offline.config().contextSuffix(), "70_13_13");
    EXPECT_EQ(offline.encoderPrecision(), UnifiedEncoderPrecision::int8);

    auto broken = unified::smallConfig(13, 13);
    broken.chunkFrames = 0;
    try {
        // The bundle itself is usable, so the error can only come from the engine's configuration.
        UnifiedAsrManager(nullptr, broken, UnifiedEncoderPrecision::int8).loadModelsFrom(bundle());
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_NE(error.message().find("chunkFrames"), std::string::npos);
    }
}

} // namespace
} // namespace norvox
