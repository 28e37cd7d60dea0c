/*
 * Drives a SlidingWindowAsrManager over fake models and checks which stretches of audio it
 * decodes, what text it returns and how it fails. The clips speak a word on every even 1280-sample
 * frame, so expected transcripts follow from frame numbers. Decoding runs apart from the feeding
 * calls: tests that look mid-stream block on an update first, the others read their results after
 * finish(). The windows are read from a static call log, not from the engine.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "tests/Norvox/Streaming/SlidingWindowFixture.hpp"

namespace slidingtest {
namespace {

using norvox::ASRError;
using norvox::AudioSource;
using norvox::SlidingWindowAsrError;
using Windows = std::vector<Window>;

TEST_F(SlidingWindowTest, LogsItsGeometry) {
    SlidingWindowAsrManager::create();
    EXPECT_TRUE(log.contains("Initialized SlidingWindowAsrManager with config: chunk=11.0s left=2.0s right=2.0s"));
}

TEST_F(SlidingWindowTest, WindowsOfShortStreams) {
    struct Case {
        double seconds;
        Windows windows; // frames of 1280 samples; 11 s end inside frame 137
    };
    // 5 s are 80000 samples or 62.5 frames, so the window holds 63. 12 s pass the 11 s chunk and
    // are decoded twice: first 137.5 frames, rounded up to 138, then all 150. At 13 s the first
    // window also has its full 2 s on the right, so both hold 163.
    for (const auto& [seconds, expected] : {
             Case{5, {{0, 63}}},
             Case{11, {{0, 138}}},
             Case{12, {{0, 138}, {0, 150}}},
             Case{13, {{0, 163}, {0, 163}}},
         }) {
        SCOPED_TRACE(seconds);
        // The call log outlives each engine; without this reset windows() would still list the
        // previous case's calls.
        tdt::FakeCallLog::reset();
        auto engine = started();
        stream(*engine, speech(seconds));
        // A frame the end of the audio cuts is silence.
        EXPECT_EQ(engine->finish(), wordsOfFrames(0, static_cast<std::int64_t>(seconds * 16000) / 1280));
        EXPECT_EQ(windows(), expected);
    }
}

// 13 s are the 11 s chunk plus 2 s of right context, enough for the first window before finish()
// is called. The words at frames 0, 2 and so on up to 160 make the 81 tokens.
TEST_F(SlidingWindowTest, ThirteenSecondsDecodeOneWindowWhileStreaming) {
    auto engine = started();
    const auto updates = engine->transcriptionUpdates();
    stream(*engine, speech(13));
    const auto first = updates->receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(windows(), (Windows{{0, 163}}));
    EXPECT_EQ(first->text, wordsOfFrames(0, 162));
    EXPECT_EQ(first->tokenIds.size(), 81u);
    EXPECT_EQ(first->tokens().size(), 81u);
    engine->finish();
    EXPECT_EQ(windows(), (Windows{{0, 163}, {0, 163}}));
}

TEST_F(SlidingWindowTest, BuffersStreamedBeforeTheStartAreDecodedAfterItInOrder) {
    auto engine = SlidingWindowAsrManager::create();
    engine->loadModels(models());
    // 96000 samples in slices of 5000 make 20 buffers that do not line up with the frames, so a
    // lost or swapped buffer would change the words.
    stream(*engine, speech(6), 5000);
    engine->startStreaming(AudioSource::system);
    EXPECT_EQ(engine->source(), AudioSource::system);
    EXPECT_EQ(engine->finish(), wordsOfFrames(0, 75));
    EXPECT_TRUE(log.contains("Starting sliding-window ASR engine for source: system..."));
    EXPECT_TRUE(log.contains("Recognition task completed"));
}

TEST_F(SlidingWindowTest, NoAudioGivesAnEmptyTranscript) {
    auto engine = started();
    EXPECT_EQ(engine->finish(), "");
    EXPECT_TRUE(windows().empty());
    EXPECT_TRUE(log.contains("Final transcription: 0 characters"));
}

TEST_F(SlidingWindowTest, StartNeedsAValidConfigurationModelsAndNoRunningTask) {
    auto unloaded = SlidingWindowAsrManager::create();
    try {
        unloaded->startStreaming(AudioSource::microphone);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
    // create() and loadModels() accept this configuration; the refusal comes only from
    // startStreaming().
    auto oversized = SlidingWindowAsrManager::create(SlidingWindowAsrConfig::custom(12, 0.85));
    oversized->loadModels(models());
    EXPECT_THROW(oversized->startStreaming(AudioSource::microphone), SlidingWindowAsrError);

    // A second task would read the same input: refused while the first runs, allowed after it ended.
    auto engine = started();
    try {
        engine->startStreaming(AudioSource::system);
        FAIL();
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::streamAlreadyExists);
        // The message names the source already running, not the one this call asked for.
        EXPECT_STREQ(error.what(), "A stream already exists for source: microphone");
    }
    engine->finish();
    EXPECT_NO_THROW(engine->startStreaming(AudioSource::system));
}

TEST_F(SlidingWindowTest, OnlyTheLatestUpdateReaderReceives) {
    auto engine = started();
    const auto first = engine->transcriptionUpdates();
    const auto second = engine->transcriptionUpdates();
    stream(*engine, speech(13));
    // Two windows give two updates. finish() comes before the polling, so neither is still on its
    // way when tryReceive() looks.
    engine->finish();
    EXPECT_EQ(first->tryReceive(), std::nullopt);
    EXPECT_TRUE(second->tryReceive().has_value());
    EXPECT_TRUE(second->tryReceive().has_value());
    EXPECT_EQ(second->tryReceive(), std::nullopt);
}

TEST_F(SlidingWindowTest, AReaderThatClosesItsChannelStopsOnlyItsOwnDelivery) {
    auto engine = started();
    const auto closed = engine->transcriptionUpdates();
    closed->close();
    const auto open = engine->transcriptionUpdates();
    stream(*engine, speech(13));
    engine->finish();
    EXPECT_EQ(closed->tryReceive(), std::nullopt);
    EXPECT_TRUE(open->tryReceive().has_value());
}

TEST_F(SlidingWindowTest, WhenEveryWindowFailsFinishThrowsTheLastError) {
    // 13 s give two windows, far fewer than the 1000 calls set to fail, so no text is left to
    // return.
    const auto failing = models({}, R"({"failFirstCalls": 1000})");
    auto engine = started({}, &failing);
    stream(*engine, speech(13));
    try {
        engine->finish();
        FAIL() << "finished without a decoded window";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::modelProcessingFailed);
    }
    EXPECT_TRUE(log.contains("All 2 window(s) failed to process; throwing last error instead of returning an empty "
                             "transcript"));
    EXPECT_TRUE(log.contains("Model processing error (window failure #2): Model processing failed: "));
}

TEST_F(SlidingWindowTest, ResetRestartsThePositionsOfARunningStream) {
    auto engine = started();
    const auto updates = engine->transcriptionUpdates();
    stream(*engine, speech(13));
    // Waiting here makes sure the first window is decoded before reset(); otherwise the number of
    // windows would depend on timing.
    ASSERT_TRUE(updates->receive());
    engine->reset();
    EXPECT_EQ(engine->volatileTranscript(), "");
    EXPECT_TRUE(log.contains("SlidingWindowAsrManager reset for source: microphone"));
    stream(*engine, speech(13));
    ASSERT_TRUE(updates->receive());
    // The new audio is decoded from stream sample 0 again, as the stream's first window.
    EXPECT_EQ(windows(), (Windows{{0, 163}, {0, 163}}));
    // The clip was streamed twice, but only the words after the reset are returned. The third
    // window is the remainder that finish() decodes.
    EXPECT_EQ(engine->finish(), wordsOfFrames(0, 162));
    EXPECT_EQ(windows().size(), 3u);
}

TEST_F(SlidingWindowTest, CancelAndCleanupStopTheStream) {
    auto engine = started();
    const auto updates = engine->transcriptionUpdates();
    engine->cancel();
    EXPECT_EQ(updates->receive(), std::nullopt); // the channel ended
    stream(*engine, speech(13));                 // dropped: the input is closed
    EXPECT_EQ(engine->finish(), "");
    EXPECT_TRUE(windows().empty());
    // cleanup() goes further than cancel(): the models are gone too, so a new start fails as if
    // none had been loaded.
    engine->cleanup();
    EXPECT_TRUE(log.contains("SlidingWindowAsrManager resources cleaned up"));
    try {
        engine->startStreaming(AudioSource::microphone);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
}

} // namespace
} // namespace slidingtest
