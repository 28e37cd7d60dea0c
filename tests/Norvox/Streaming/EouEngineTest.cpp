/*
 * Covers the engine's public operations from loading to cleanup, on fake models whose call counts
 * show which model ran and how often. Most tests feed ScriptedAudio, whose frames decode to chosen
 * tokens, then compare the transcript, times, callbacks and encoder runs. The call log is shared
 * by all engines, so tests reset it where they count afresh. The last fixture replaces the local
 * bundles with a fake hub to exercise the download and its cache.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/Streaming/StreamingAsrEouProvider.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/Norvox/Streaming/EouEngineFixture.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace eoutest {
namespace {

using eou::FakeCallLog;
using eou::ScriptedAudio;
using norvox::ASRError;

TEST_F(EouEngineTest, NamesItselfByTheWindowLength) {
    // The name reports the 630 ms a window reads, not the 320 ms it advances.
    const StreamingEouAsrManager engine(nullptr, StreamingChunkSize::ms320, 640);
    EXPECT_EQ(engine.displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_TRUE(log.contains("Initialized with chunk size: 630ms, EOU debounce: 640ms"));
    EXPECT_EQ(engine.eouDebounceMs(), 640);
    // The interface and all three providers are there for callers that test for them.
    const norvox::StreamingAsrManager& manager = engine;
    EXPECT_NE(dynamic_cast<const norvox::StreamingAsrEouProvider*>(&manager), nullptr);
}

TEST_F(EouEngineTest, OnlyTheExactValueOneSelectsTheFusedModel) {
    struct Case {
        std::optional<std::string> value;
        bool fusedFile;
        bool warns;
        bool fusedRuns;
    };
    // The fused path needs both the exact value and the model file. With the value but no file,
    // the engine warns and falls back; other values select the reference path silently even though
    // the file is there.
    for (const auto& [value, fusedFile, warns, fusedRuns] :
         {Case{"1", true, false, true}, Case{"1", false, true, false}, Case{"true", true, false, false},
          Case{"01", true, false, false}, Case{std::nullopt, true, false, false}}) {
        SCOPED_TRACE(value.value_or("(unset)"));
        setFused(value);
        // Log and counters outlive each engine. Without both resets, the fused run of the first
        // case would still count in the second.
        log.clear();
        FakeCallLog::reset();
        eou::EouBundleSpec spec;
        spec.fused = fusedFile;
        const auto folder = bundle(StreamingChunkSize::ms160, spec);
        StreamingEouAsrManager engine(nullptr, StreamingChunkSize::ms160);
        // The override has to be in place by now: the log is checked right after loading, before
        // any audio arrives.
        engine.loadModelsFrom(folder);
        EXPECT_EQ(log.contains("NRVX_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not found in " +
                               folder.string() + "; using reference decoder+joint path"),
                  warns);
        EXPECT_EQ(log.contains("NRVX_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)"),
                  fusedRuns);
        stream(engine, ScriptedAudio(StreamingChunkSize::ms160).token(5).silence(3).samples());
        EXPECT_EQ(engine.getPartialTranscript(), "w5");
        EXPECT_EQ(FakeCallLog::fusedRuns() > 0, fusedRuns);
        EXPECT_EQ(FakeCallLog::jointRuns() > 0, !fusedRuns);
    }
}

TEST_F(EouEngineTest, DecodesWindowsAtTheShift) {
    auto small = loaded(StreamingChunkSize::ms160);
    // One sample short of the 2560 that a window reads.
    stream(*small, std::vector<float>(2559));
    EXPECT_EQ(FakeCallLog::encoderRuns(), 0);
    stream(*small, std::vector<float>(1));
    EXPECT_EQ(FakeCallLog::encoderRuns(), 1);
    // 1280 samples stay pending: 1279 more make no window, one more does.
    stream(*small, std::vector<float>(1279));
    EXPECT_EQ(FakeCallLog::encoderRuns(), 1);
    stream(*small, std::vector<float>(1));
    EXPECT_EQ(FakeCallLog::encoderRuns(), 2);

    FakeCallLog::reset();
    auto large = loaded(StreamingChunkSize::ms1280);
    // Two windows of 20480 with no overlap, so the buffer ends empty and finish() has nothing to
    // pad.
    stream(*large, std::vector<float>(40960));
    EXPECT_EQ(FakeCallLog::encoderRuns(), 2);
    EXPECT_EQ(large->finish(), "");
    EXPECT_EQ(FakeCallLog::encoderRuns(), 2); // nothing was left pending
    // Every window read the caches the one before it left.
    EXPECT_EQ(FakeCallLog::encoderCacheLengths(), (std::vector<std::int64_t>{0, 1}));
}

TEST_F(EouEngineTest, ProcessAppendsDecodesAndReturnsNothing) {
    auto engine = loaded(StreamingChunkSize::ms160);
    Callbacks callbacks;
    callbacks.attach(*engine);
    const auto samples = ScriptedAudio(StreamingChunkSize::ms160).token(3).silence(3).samples();
    // The return value stays empty even though a token was decoded; the text arrives through the
    // callback and getPartialTranscript().
    EXPECT_EQ(engine->process(*testsupport::audio::monoBuffer(samples)), "");
    EXPECT_EQ(callbacks.events, std::vector<std::string>{"partial: w3"});
    EXPECT_EQ(engine->getPartialTranscript(), "w3");
}

TEST_F(EouEngineTest, FinishDecodesAPaddedWindowAndEmptiesTheLists) {
    // ms1280 windows do not overlap, so after one window nothing is pending.
    auto engine = loaded(StreamingChunkSize::ms1280);
    stream(*engine, ScriptedAudio(StreamingChunkSize::ms1280).token(2).silence(15).samples());
    auto tail = ScriptedAudio(StreamingChunkSize::ms1280).token(7).samples();
    tail.resize(100); // 100 pending samples: too short to be heard, padded to a window
    append(*engine, tail);
    // From here only the padded window that finish() decodes is counted.
    FakeCallLog::reset();
    EXPECT_EQ(engine->finish(), "w2");
    EXPECT_EQ(FakeCallLog::encoderRuns(), 1);
    // finish() hands over the text and clears the lists, so a caller who wants token times must
    // read them first.
    EXPECT_TRUE(engine->getTokenTimestampsMs().empty());
    EXPECT_TRUE(engine->getRawTokenStrings().empty());
    EXPECT_EQ(engine->finish(), "");
    EXPECT_EQ(FakeCallLog::encoderRuns(), 1);
}

TEST_F(EouEngineTest, FinishDecodesEverythingAppended) {
    for (const auto size : norvox::allStreamingChunkSizes) {
        SCOPED_TRACE(norvox::durationMs(size));
        // Ten seconds with a token every third frame up to the very last frame.
        ScriptedAudio clip(size);
        std::string expected;
        // At ms320 this is 125 frames. Thirty whole windows of four frames leave frames 120 to 124
        // pending, one more than a window yields, so a single padded window at that yield would
        // miss the last token.
        const int frames = 160000 / clip.frameSamples();
        for (int frame = 0; frame < frames; ++frame) {
            // Counting from the end puts a token on the last frame whatever the frame count is.
            if ((frames - 1 - frame) % 3 != 0) {
                clip.silence();
                continue;
            }
            // Tokens lie three frames apart, so neighbouring ids always differ and none can pass
            // for a repeat of the one before.
            const int id = 1 + frame % 60;
            clip.token(id);
            expected += (expected.empty() ? "w" : " w") + std::to_string(id);
        }
        auto engine = loaded(size);
        append(*engine, clip.samples());
        EXPECT_EQ(engine->finish(), expected);
    }
}

TEST_F(EouEngineTest, InjectsSilenceOfAValidDuration) {
    auto engine = loaded(StreamingChunkSize::ms160);
    engine->injectSilence(0.159); // 2544 samples
    engine->processBufferedAudio();
    EXPECT_EQ(FakeCallLog::encoderRuns(), 0);
    engine->injectSilence(0.001); // 16 more: one window
    engine->processBufferedAudio();
    EXPECT_EQ(FakeCallLog::encoderRuns(), 1);

    for (const double bad : {-0.5, std::nan(""), std::numeric_limits<double>::infinity(), 3600.5, 1e300})
        EXPECT_THROW(engine->injectSilence(bad), std::invalid_argument) << bad;
    // 25280 samples hold (25280 - 2560) / 1280 + 1 = 18 windows, rounded down, and leave 2240. The
    // rejected calls must therefore have added nothing: 320 stray samples would complete another
    // window.
    engine->injectSilence(1.5); // 24000 samples, with the 1280 pending: 18 more windows
    engine->processBufferedAudio();
    EXPECT_EQ(FakeCallLog::encoderRuns(), 19);
}

TEST_F(EouEngineTest, ResetStartsANewStreamWithTheSameModels) {
    auto engine = loaded(StreamingChunkSize::ms160);
    Callbacks callbacks;
    callbacks.attach(*engine);
    stream(*engine, ScriptedAudio(StreamingChunkSize::ms160).token(4).silence(3).samples());
    ASSERT_EQ(engine->getPartialTranscript(), "w4");
    // The first stream left 1280 samples pending. Had reset() kept them, the next 2560 would make
    // two windows, and the cache lengths below would have two entries. The callbacks do stay
    // attached.
    engine->reset();
    EXPECT_EQ(engine->getPartialTranscript(), "");
    EXPECT_TRUE(engine->getTokenTimestampsMs().empty());
    // The same token again is a new token: the decoder forgot its last token; the caches and
    // the stream time start over.
    FakeCallLog::reset();
    stream(*engine, ScriptedAudio(StreamingChunkSize::ms160).token(4).silence(3).samples());
    EXPECT_EQ(engine->getPartialTranscript(), "w4");
    EXPECT_EQ(engine->getTokenTimestampsMs(), std::vector<std::int64_t>{0});
    EXPECT_EQ(FakeCallLog::encoderCacheLengths(), std::vector<std::int64_t>{0});
    EXPECT_EQ(callbacks.events, (std::vector<std::string>{"partial: w4", "partial: w4"}));
}

TEST_F(EouEngineTest, CleanupReleasesTheModels) {
    auto engine = loaded(StreamingChunkSize::ms160);
    stream(*engine, ScriptedAudio(StreamingChunkSize::ms160).token(4).silence(3).samples());
    engine->cleanup();
    EXPECT_TRUE(log.contains("StreamingEouAsrManager resources cleaned up"));
    EXPECT_EQ(engine->getPartialTranscript(), "");
    // finish() returns empty text here without throwing or running the encoder.
    EXPECT_EQ(engine->finish(), "");
    // Appending is still accepted; the missing models are reported once a whole window has to be
    // decoded.
    append(*engine, std::vector<float>(2560));
    try {
        engine->processBufferedAudio();
        FAIL() << "decoded without models";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
    EXPECT_EQ(FakeCallLog::encoderRuns(), 1);
}

TEST_F(EouEngineTest, WritesTheCollectedFeatures) {
    // The fourth argument turns on the collection of features that saveDebugFeatures() writes.
    StreamingEouAsrManager engine(nullptr, StreamingChunkSize::ms160, 1280, true);
    engine.loadModelsFrom(bundle(StreamingChunkSize::ms160));
    stream(engine, std::vector<float>(2560));
    const auto file = home.path() / "features.json";
    engine.saveDebugFeatures(file);
    const auto json = platform::Json::parse(platform::files::readText(file));
    // One window of 2560 samples gives 2560 / 160 + 1 = 17 mel frames of 128 bands, 2176 values.
    EXPECT_EQ(json["count"], 128 * 17);
    EXPECT_EQ(json["mel_features"].size(), 128u * 17u);
    EXPECT_TRUE(log.contains("Dumped 2176 features to " + file.string()));
    // A folder where the file should go is a write error, thrown.
    platform::files::createDirectories(home.path() / "taken");
    EXPECT_ANY_THROW(engine.saveDebugFeatures(home.path() / "taken"));
}

TEST_F(EouEngineTest, CallersOnSeveralThreadsAreServedOneAtATime) {
    ScriptedAudio clip(StreamingChunkSize::ms160);
    std::string expected;
    for (int word = 1; word <= 40; ++word) {
        // Each word takes six frames, three windows of two, so no window holds two tokens and
        // every word causes its own partial callback.
        clip.token(word).silence(5);
        expected += (word == 1 ? "w" : " w") + std::to_string(word);
    }
    const auto samples = clip.samples();
    auto engine = loaded(StreamingChunkSize::ms160);
    Callbacks callbacks;
    callbacks.attach(*engine);
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        for (std::size_t at = 0; at < samples.size(); at += 1000) {
            const auto count = std::min<std::size_t>(1000, samples.size() - at);
            append(*engine, std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                               samples.begin() + static_cast<std::ptrdiff_t>(at + count)));
        }
        // Set only after the last append. The decoder may then stop with windows still pending,
        // which finish() picks up.
        fed = true;
    });
    std::thread decoder([&] {
        while (!fed)
            engine->processBufferedAudio();
    });
    std::thread reader([&] {
        while (!fed) {
            const auto transcript = engine->getPartialTranscript();
            // rfind from position 0 tests for a prefix: whenever it is read, the transcript must
            // be the start of the expected text, with no word missing or out of order.
            EXPECT_EQ(expected.rfind(transcript, 0), 0u) << transcript;
            EXPECT_LE(engine->getTokenTimestampsMs().size(), 40u);
        }
    });
    feeder.join();
    decoder.join();
    reader.join();
    EXPECT_EQ(engine->finish(), expected);
    // The count holds however the windows were split between the decoder thread and finish().
    // Reading events without the lock is fine because the threads have been joined.
    EXPECT_EQ(callbacks.events.size(), 40u);
}

// The model hub serves the 160ms variant; with no base folder the engine fetches it into the
// default cache, where the repository's folder name repeats "parakeet-eou-streaming".
class EouDownloadTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        eou::EouBundleSpec spec;
        eou::writeEouBundle(repo.path() / "160ms", spec);
        hub = std::make_unique<testsupport::FakeHub>();
        hub->addRepository(norvox::remotePath(norvox::Repo::parakeetEou160), repo.path());
        setEnvironment("REGISTRY_URL", hub->baseUrl());
        // This fixture does not derive from EouEngineTest, so it has to hide the variable itself;
        // a value set outside could otherwise change the decoder path.
        setEnvironment("NRVX_EOU_FUSED", std::nullopt);
    }
};

TEST_F(EouDownloadTest, DownloadsIntoTheDefaultFolderAndLoads) {
    StreamingEouAsrManager engine(nullptr, StreamingChunkSize::ms160);
    std::vector<double> fractions;
    StreamingEouAsrManager::LoadOptions options;
    options.progressHandler = [&](const norvox::DownloadProgress& progress) {
        fractions.push_back(progress.fractionCompleted());
    };
    engine.loadModels(options);
    const auto folder = home.dataHome() / "Norvox/Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms";
    EXPECT_EQ(StreamingEouAsrManager::defaultCacheDirectory(),
              home.dataHome() / "Norvox/Models/parakeet-eou-streaming");
    EXPECT_TRUE(log.contains("Loading CoreML models from " + folder.string() + "..."));
    EXPECT_TRUE(log.contains("Models loaded successfully."));
    EXPECT_TRUE(platform::files::exists(platform::files::FileSystem::standard(), folder / "vocab.json"));
    EXPECT_FALSE(fractions.empty());

    // A second load finds everything in the cache and asks the hub for nothing.
    const auto requests = hub->requests().size();
    engine.loadModels();
    EXPECT_EQ(hub->requests().size(), requests);
    EXPECT_EQ(engine.finish(), "");
}

} // namespace
} // namespace eoutest
