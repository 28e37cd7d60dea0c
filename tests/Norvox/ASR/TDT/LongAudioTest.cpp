/*
 * Transcribes clips longer than one model window with fake models and checks that text and token
 * times match the script the audio was built from. A Script holds the samples together with the
 * expected tokens and text, and the fixture builds model bundles, configurations and chunk
 * processors around it. Some tests go through AsrManager::transcribe, others call ChunkProcessor
 * directly to watch its reads, progress, logging, cancellation or gap repair. The emission delay
 * is set to 0 for the whole fixture, so that reported start times can be compared with the
 * scripted frames.
 */
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/ChunkProcessor.hpp"
#include "Norvox/Foundation/Audio/ArrayAudioSampleSource.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Paths.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

namespace norvox {
namespace {

using testsupport::tdt::FakeCallLog;
using testsupport::tdt::ScriptedAudio;
using testsupport::tdt::TdtBundleSpec;

// A sample source that remembers every read.
class RecordingSource final : public AudioSampleSource {
public:
    explicit RecordingSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        {
            // Chunk tasks may read from several threads, so the list is guarded. The lock ends
            // before the copy, which only reads samples_ and can run in parallel.
            const std::lock_guard lock(mutex_);
            reads_.emplace_back(offset, offset + count);
        }
        copyRange(samples_.data(), sampleCount(), destination, offset, count);
    }
    // The reads longer than the planners' (the chunk windows).
    std::vector<std::pair<std::int64_t, std::int64_t>> windowReads() const {
        const std::lock_guard lock(mutex_);
        std::vector<std::pair<std::int64_t, std::int64_t>> windows;
        for (const auto& read : reads_) {
            // Reads of up to 5120 samples, four frames of 1280, are left out; the chunk windows in
            // these tests are far longer.
            if (read.second - read.first > 2 * 2560) windows.push_back(read);
        }
        return windows;
    }

private:
    std::vector<float> samples_;
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::int64_t, std::int64_t>> reads_;
};

// A clip of `frames` frames with a token every 8 frames from frame 3; consecutive tokens differ.
struct Script {
    std::vector<float> samples;
    std::vector<std::pair<int, std::int64_t>> tokens; // id and true global frame
    std::string text;
};

// The tail adds samples after the last whole frame, and a negative silentFrom means speech to the
// end. Ids run from 10 to 89 and then repeat, so the same id returns only 80 tokens, or 640
// frames, later: id 10 sits at frames 3 and 643.
Script script(std::int64_t frames, int tail = 0, std::int64_t silentFrom = -1) {
    ScriptedAudio audio;
    Script result;
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        const bool spoken = frame % 8 == 3 && (silentFrom < 0 || frame < silentFrom);
        if (!spoken) {
            audio.silence();
            continue;
        }
        const int id = 10 + static_cast<int>(result.tokens.size() % 80);
        audio.token(id);
        result.tokens.emplace_back(id, frame);
        result.text += (result.text.empty() ? "w" : " w") + std::to_string(id);
    }
    result.samples = audio.tail(tail).samples();
    return result;
}

// The tokens' start frames as the timings give them, with no emission delay.
std::vector<std::int64_t> timingFrames(const ASRResult& result) {
    std::vector<std::int64_t> frames;
    // Missing timings become an empty list, so the comparison with the script fails instead of
    // throwing. Rounding removes the floating-point error of dividing seconds by the 0.08 s frame
    // length.
    for (const auto& timing : result.tokenTimings.value_or(std::vector<TokenTiming>{}))
        frames.push_back(std::llround(timing.startTime / 0.08));
    return frames;
}

std::vector<std::int64_t> trueFrames(const Script& clip) {
    std::vector<std::int64_t> frames;
    for (const auto& token : clip.tokens)
        frames.push_back(token.second);
    return frames;
}

class LongAudioTest : public ::testing::Test {
protected:
    AsrModels bundle(AsrModelVersion version, const std::string& encoderParameters = "{}") {
        auto spec = testsupport::tdt::specFor(version);
        spec.encoderParameters = encoderParameters;
        // The counter gives each bundle its own folder, so one test can write several bundles of
        // the same version.
        const auto folder = dir_ / (std::string(caseName(version)) + std::to_string(++bundles_));
        testsupport::tdt::writeTdtBundle(folder, spec);
        return AsrModels::loadLocal(folder, version);
    }
    // Takes a plain function pointer, so the lambdas passed to it cannot capture anything.
    static ASRConfig config(void (*adjust)(ASRConfig::Parameters&)) {
        ASRConfig::Parameters parameters;
        if (adjust) adjust(parameters);
        return ASRConfig(parameters);
    }
    static ASRConfig config(int pool, bool seamGapRepair = true) {
        ASRConfig::Parameters parameters;
        parameters.parallelChunkConcurrency = pool;
        parameters.seamGapRepair = seamGapRepair;
        return ASRConfig(parameters);
    }
    static ChunkProcessor processor(std::shared_ptr<const AudioSampleSource> source) {
        // The count is read before the source is moved: inside the constructor call the order of
        // the arguments is unspecified, and the pointer might already be empty.
        const auto total = source->sampleCount();
        return ChunkProcessor(std::move(source), total, AppLogger("ChunkProcessor"), 2.0, 1280, 0);
    }
    void SetUp() override { FakeCallLog::reset(); }

    testsupport::TempHome home_;
    testsupport::TempDir dir_;
    int bundles_ = 0;
    // Lasts as long as the fixture object, so it is in force before a test body creates a
    // recognizer.
    platform::Environment::ScopedOverride noEmissionDelay_{"TDT_EMISSION_DELAY_FRAMES", "0"};
};

TEST_F(LongAudioTest, V2ReadsOverlappingWindowsWithContextAndReportsProgress) {
    // 468 frames of 1280 samples plus 960 make 600000 samples, or 37.5 s, which ends the clip in
    // the middle of a frame.
    const auto clip = script(468, 960);
    ASSERT_EQ(clip.samples.size(), 600000u);
    const auto source = std::make_shared<RecordingSource>(clip.samples);
    // One worker keeps the reads in window order, and with gap repair off no re-decoded windows
    // can join the list.
    const auto recognizer = AsrManager::create(config(1, false), bundle(AsrModelVersion::v2));
    std::vector<double> progress;
    const auto result = processor(source).process(
        *recognizer, std::chrono::steady_clock::now(), [&](double value) { progress.push_back(value); }, std::nullopt);

    using Range = std::pair<std::int64_t, std::int64_t>;
    // A chunk covers 186 frames (238080 samples) and the next starts 161 frames later, leaving 25
    // frames, or 2 s, of overlap. The second therefore starts at 206080 and is read from one frame
    // earlier, 204800, to 444160.
    EXPECT_EQ(source->windowReads(), (std::vector<Range>{{0, 238080}, {204800, 444160}, {410880, 600000}}));
    ASSERT_EQ(progress.size(), 2u);
    // Progress is the end of a finished window over the total: 238080 / 600000 = 0.3968, then
    // 444160 / 600000. The final window sends no report.
    EXPECT_DOUBLE_EQ(progress[0], 0.3968);
    EXPECT_NEAR(progress[1], 0.740267, 1e-6);
    EXPECT_EQ(result.text, clip.text);
    // Chunks after the first start with one frame of context; their tokens still sit at the
    // audio's own frames.
    EXPECT_EQ(timingFrames(result), trueFrames(clip));
    EXPECT_DOUBLE_EQ(result.duration, 37.5);
}

TEST_F(LongAudioTest, PoolSizeAndLatencyDoNotChangeTheResult) {
    const auto clip = script(900);
    for (const auto version : {AsrModelVersion::v2, AsrModelVersion::v3}) {
        SCOPED_TRACE(caseName(version));
        // The jitter lets chunks finish out of order, so the result must be put together by
        // position in the audio and not by completion.
        const auto models = bundle(version, R"({"jitterMicroseconds": 4000})");
        std::optional<ASRResult> first;
        for (const int pool : {1, 4, 8}) {
            SCOPED_TRACE(pool);
            const auto recognizer = AsrManager::create(config(pool), models);
            // A fresh state for each pool size keeps the runs independent of one another.
            auto state = TdtDecoderState::make(recognizer->decoderLayerCount());
            const auto result = recognizer->transcribe(clip.samples, state);
            EXPECT_EQ(result.text, clip.text);
            EXPECT_EQ(timingFrames(result), trueFrames(clip));
            if (!first) {
                first = result;
                continue;
            }
            // The comparison is exact, without a tolerance: pool size must not even change the
            // order in which floating-point values are combined.
            EXPECT_EQ(result.confidence, first->confidence);
            EXPECT_EQ(result.duration, first->duration);
            EXPECT_EQ(result.tokenTimings, first->tokenTimings);
        }
    }
}

TEST_F(LongAudioTest, PoolOfMoreThanOneLogsItsSize) {
    const auto clip = script(400);
    const auto models = bundle(AsrModelVersion::v2);
    for (const auto& [pool, logged] : {std::pair{3, true}, std::pair{0, false}}) {
        testsupport::LogCapture log;
        const auto recognizer = AsrManager::create(config(pool), models);
        processor(std::make_shared<ArrayAudioSampleSource>(clip.samples))
            .process(*recognizer, std::chrono::steady_clock::now(), nullptr, std::nullopt);
        EXPECT_EQ(log.contains("ChunkProcessor using worker pool of size 3"), logged);
        // The shorter text also catches a message that names another size, which the line above
        // would miss for pool 0.
        EXPECT_EQ(log.contains("worker pool"), logged);
    }
}

TEST_F(LongAudioTest, CancellationEndsTheRunAfterEveryChunkTask) {
    const auto clip = script(2000);
    const auto recognizer =
        AsrManager::create(config(4), bundle(AsrModelVersion::v2, R"({"latencyMicroseconds": 20000})"));
    platform::CancellationToken cancellation;
    int reports = 0;
    // Cancels from inside the third progress report, while other chunk tasks may still be running
    // and more are waiting.
    const auto cancelling = [&](double) {
        if (++reports == 3) cancellation.cancel();
    };
    EXPECT_THROW(processor(std::make_shared<ArrayAudioSampleSource>(clip.samples))
                     .process(*recognizer, std::chrono::steady_clock::now(), cancelling, std::nullopt, cancellation),
                 platform::CancellationError);
    // Every task has ended: nothing decodes any more once the call is back.
    const int runs = FakeCallLog::encoderRuns();
    // 60 ms is three times the scripted latency of 20 ms, long enough for a task left running to
    // show up as another encoder run.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(FakeCallLog::encoderRuns(), runs);
    EXPECT_LT(runs, 12); // the chunks after the cancellation were never dispatched
}

TEST_F(LongAudioTest, DiskBackedFileIsTranscribedAndItsTemporaryFileRemoved) {
    const auto clip = script(700);
    const auto file = dir_ / "long.wav";
    testsupport::audio::writeAudioFile(file, 16000, {clip.samples});
    const auto recognizer = AsrManager::create(config(2), bundle(AsrModelVersion::v2));
    auto state = TdtDecoderState::make(2);
    const auto result = recognizer->transcribe(file, state);
    EXPECT_EQ(result.text, clip.text);
    EXPECT_EQ(timingFrames(result), trueFrames(clip));
    const auto temporary = platform::paths::temporaryDirectory();
    // Looks in the shared temporary directory after the transcription has returned; a name
    // containing the streaming prefix means the sample file was left behind.
    for (const auto& entry : std::filesystem::directory_iterator(temporary))
        EXPECT_EQ(entry.path().filename().string().find("norvox-streaming-"), std::string::npos) << entry.path();
}

TEST_F(LongAudioTest, EveryDecodingRoadStampsTheAudiosOwnFrames) {
    // The same clip through the pool with and without mel context, dual-decode arbitration
    // and the re-decode of the seam-gap repair, with speech to the end and with 11 s of silence
    // after it (the final window then reaches back from the end of speech).
    for (const auto& clip : {script(700), script(700, 0, 560)}) {
        const std::pair<AsrModelVersion, ASRConfig> roads[] = {
            {AsrModelVersion::v2, config(2)},
            {AsrModelVersion::v2, config([](ASRConfig::Parameters& p) { p.melChunkContext = false; })},
            {AsrModelVersion::tdtJa, config(2)},
            {AsrModelVersion::v3, config(2)},
            {AsrModelVersion::v3, config([](ASRConfig::Parameters& p) { p.dualDecodeArbitration = true; })},
        };
        for (const auto& [version, settings] : roads) {
            SCOPED_TRACE(caseName(version));
            const auto recognizer = AsrManager::create(settings, bundle(version));
            // The layer count comes from the recognizer because the loop runs over several model
            // versions.
            auto state = TdtDecoderState::make(recognizer->decoderLayerCount());
            const auto result = recognizer->transcribe(clip.samples, state);
            EXPECT_EQ(result.text, clip.text);
            EXPECT_EQ(timingFrames(result), trueFrames(clip));
        }
    }

    // A stream with a hole: the repair's windows give the missing tokens their true frames.
    const auto recognizer = AsrManager::create(config(1), bundle(AsrModelVersion::v2));
    const auto clip = script(700);
    const auto chunkProcessor = processor(std::make_shared<ArrayAudioSampleSource>(clip.samples));
    std::vector<ChunkToken> holed;
    for (const auto& [id, frame] : clip.tokens) {
        // Removes the twelve tokens at frames 307 to 395. Their neighbours at 299 and 403 remain,
        // so the hole spans 104 frames, or 8.32 s.
        if (frame < 300 || frame > 400) holed.push_back({id, frame, 0.9f, 1});
    }
    const ChunkProcessor::DecodeContext context{*recognizer, 2, 240000, std::nullopt};
    // The processor reads the audio again for the hole, so the clip and the token list must share
    // one frame numbering. The result has to contain the kept tokens as well, in time order and
    // without duplicates, to match the script.
    const auto repaired = chunkProcessor.repairSeamGaps(holed, context, 1.5, 0.008f,
                                                        ChunkProcessor::spliceSafeTokenIds(recognizer->vocabulary()),
                                                        recognizer->vocabulary());
    std::vector<std::int64_t> frames;
    for (const auto& token : repaired)
        frames.push_back(token.timestamp);
    EXPECT_EQ(frames, trueFrames(clip));
}

} // namespace
} // namespace norvox
