/*
 * Tests the streaming engine from appended audio to transcript, timings and vocabulary boosting,
 * on fake networks. appendAudio() only buffers; processBufferedAudio() runs a window for each
 * completed chunk and decodes the frames not decoded before; finish() decodes the right context
 * held back so far and closes the stream until reset(). With boosting on, decoded text is also
 * gathered into segments that are passed to a rescorer together with their audio. Scripted clips
 * put known tokens on known frames, so text and times can be compared exactly.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/StreamingModelVariant.hpp"
#include "Norvox/Streaming/StreamingUnifiedAsrManager.hpp"
#include "Norvox/Vocabulary/CtcModels.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/CtcFakes.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/UnifiedFakes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <mutex>

namespace norvox {
namespace {

namespace unified = testsupport::unified;
using platform::coreml::MLComputeUnits;

constexpr std::size_t frame = 1280;

// Upper-cases the segment (trimmed), as a rescorer that replaced every word would; records what it got.
class UpperCaseRescorer final : public SegmentRescorer {
public:
    std::optional<RescoreOutput> rescore(const std::string& text, const std::vector<TokenTiming>& timings,
                                         std::span<const float> audio) const override {
        // rescore() is const, so the records are mutable and the lock guards them against calls
        // from another thread.
        const std::lock_guard guard(lock_);
        texts.push_back(text);
        audioSamples.push_back(audio.size());
        // -1 marks a segment without timings and cannot be confused with a real start.
        firstStarts.push_back(timings.empty() ? -1 : timings.front().startTime);
        RescoreOutput output;
        // The leading space is dropped on purpose: the engine has to put the space between
        // segments back itself.
        const auto first = text.find_first_not_of(' ');
        output.text = first == std::string::npos ? std::string() : text.substr(first);
        for (auto& c : output.text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        output.wasModified = true;
        return output;
    }
    mutable std::mutex lock_;
    mutable std::vector<std::string> texts;
    mutable std::vector<std::size_t> audioSamples;
    mutable std::vector<double> firstStarts;
};

class UnifiedStreamingTest : public ::testing::Test {
protected:
    std::filesystem::path bundle(const unified::UnifiedBundleSpec& spec) {
        return unified::writeUnifiedBundle(models.path() / std::to_string(++folders_), spec);
    }
    // The spec is taken by value and given the engine's configuration, so that the fake encoder's
    // input always fits the windows the engine plans.
    std::unique_ptr<StreamingUnifiedAsrManager> loaded(UnifiedConfig config, unified::UnifiedBundleSpec spec = {}) {
        spec.config = config;
        auto engine = std::make_unique<StreamingUnifiedAsrManager>(nullptr, config, UnifiedEncoderPrecision::int8);
        engine->loadModelsFrom(bundle(spec));
        return engine;
    }
    static void append(StreamingUnifiedAsrManager& engine, std::span<const float> samples) {
        engine.appendAudio(*testsupport::audio::monoBuffer(samples));
    }
    // Feeds the clip in pieces of `piece` samples, processing after each.
    static void stream(StreamingUnifiedAsrManager& engine, const std::vector<float>& samples,
                       std::size_t piece = 4000) {
        // 4000 is not a multiple of the 1280-sample frame, so pieces end in the middle of frames
        // and windows complete at uneven moments. The last piece may be shorter.
        for (std::size_t at = 0; at < samples.size(); at += piece) {
            append(engine, std::span(samples).subspan(at, std::min(piece, samples.size() - at)));
            engine.processBufferedAudio();
        }
    }
    // A clip of `frames` frames with a token on every third frame (ids 1, 2, ... cycling below
    // 60), and the transcript and token frames it should give.
    struct Script {
        std::vector<float> samples;
        std::string text;
        std::vector<long> frames;
    };
    static Script sparseScript(int frames, int firstId = 1) {
        auto clip = unified::ScriptedAudio();
        Script script;
        for (int f = 0; f < frames; ++f) {
            if (f % 3 != 1) {
                clip.silence();
                continue;
            }
            // 59 different ids cover 177 frames before one repeats, so a skipped or doubled frame
            // shows up in the text.
            const int id = firstId + (f / 3) % 59;
            clip.token(id);
            script.text += (script.text.empty() ? "w" : " w") + std::to_string(id);
            script.frames.push_back(f);
        }
        script.samples = clip.samples();
        return script;
    }
    // Start times are multiples of 0.08 that floating point may store slightly too low. Rounding
    // brings back the frame, where truncation could give the one before.
    static std::vector<long> startFrames(const std::vector<TokenTiming>& timings) {
        std::vector<long> frames;
        frames.reserve(timings.size());
        for (const auto& timing : timings)
            frames.push_back(std::lround(timing.startTime / 0.08));
        return frames;
    }

    testsupport::TempHome home;
    testsupport::TempDir models;
    testsupport::LogCapture log;
    unified::UnifiedFakeKinds kinds;

private:
    int folders_ = 0;
};

TEST_F(UnifiedStreamingTest, ProcessesAWindowPerChunkOnceTheFirstIsComplete) {
    auto engine = loaded(unified::smallConfig(7, 7));
    EXPECT_EQ(engine->displayName(), "Parakeet Unified 0.6B (1120ms)");
    EXPECT_TRUE(log.contains("Parakeet Unified models loaded (latency 1120ms)."));
    const std::vector<float> silence(20000, 0.0f);
    // A first window needs 7 + 7 = 14 frames, 17920 samples; this is one short.
    append(*engine, std::span(silence).first(17919));
    engine->processBufferedAudio();
    EXPECT_EQ(kinds.log().encoderRuns(), 0);
    append(*engine, std::span(silence).first(1));
    engine->processBufferedAudio();
    EXPECT_EQ(kinds.log().encoderRuns(), 1);
    // From then on a window is due for every new chunk of 7 * 1280 = 8960 samples, and again one
    // is missing.
    append(*engine, std::span(silence).first(8959));
    engine->processBufferedAudio();
    EXPECT_EQ(kinds.log().encoderRuns(), 1);
    append(*engine, std::span(silence).first(1));
    engine->processBufferedAudio();
    EXPECT_EQ(kinds.log().encoderRuns(), 2);
    // Every window reaches the encoder as a whole window with its real length.
    EXPECT_EQ(kinds.log().melFrames(), (std::vector<std::int64_t>{673, 673}));
    // The real lengths are 17920 / 160 = 112 and 26880 / 160 = 168 mel frames. The full window is
    // 84 frames, or 672 mel frames and one more, so both inputs are mostly padding.
    EXPECT_EQ(kinds.log().melLengths(), (std::vector<std::int64_t>{112, 168}));
}

TEST_F(UnifiedStreamingTest, DecodesEveryFrameOnceWhateverTheLatency) {
    const auto script = sparseScript(150); // 12 s: longer than any window
    // Neighbouring windows share nearly all their frames, so an engine that decoded whole windows
    // would repeat words, and one that moved too far would lose some.
    for (const auto& [chunk, right] : {std::pair{2, 2}, std::pair{7, 1}, std::pair{13, 13}}) {
        SCOPED_TRACE(std::to_string(chunk) + "/" + std::to_string(right));
        auto engine = loaded(unified::smallConfig(chunk, right));
        stream(*engine, script.samples);
        // One window, the audio not planned yet (under a chunk) and the newest input.
        const auto config = unified::smallConfig(chunk, right);
        // For 2/2 this allows 94720 + 2560 + 4000 = 101280 samples, about half of the 192000 that
        // were streamed, so audio that is no longer needed must have been dropped.
        EXPECT_LE(engine->bufferedSampleCount(), config.windowSamples() + config.chunkSamples() + 4000);
        EXPECT_EQ(engine->finish(), script.text);
        EXPECT_EQ(startFrames(engine->consumeTokenTimings()), script.frames);
        EXPECT_TRUE(engine->consumeWordTimings().empty()); // handed out once
    }
}

TEST_F(UnifiedStreamingTest, FinishDecodesTheHeldBackContextOnce) {
    auto engine = loaded(unified::smallConfig(7, 7));
    std::vector<std::string> partials;
    engine->setPartialTranscriptCallback(
        [&](const std::string& text) { partials.push_back(text + "|" + engine->getPartialTranscript()); });
    auto clip = unified::ScriptedAudio();
    clip.silence(3).token(3).silence(6).token(10).silence(3); // 14 frames: one window
    append(*engine, clip.samples());
    engine->processBufferedAudio();
    // The window decodes frames 0 to 6 only; frames 7 to 13 just give the encoder its look ahead.
    EXPECT_EQ(engine->getPartialTranscript(), "w3"); // frame 10 is right context
    EXPECT_EQ(engine->finish(), "w3 w10");
    // The second run is the final window over the same audio, this time without right context, and
    // it decodes only the held-back frames.
    EXPECT_EQ(kinds.log().encoderRuns(), 2);
    EXPECT_EQ(engine->finish(), "w3 w10");
    // A repeated finish() returns the stored transcript: no further encoder run and, as the list
    // below shows, no further callback.
    EXPECT_EQ(kinds.log().encoderRuns(), 2);
    EXPECT_EQ(partials, (std::vector<std::string>{"w3|w3", "w3 w10|w3 w10"}));

    // Audio after finish() waits for reset().
    append(*engine, clip.samples());
    engine->processBufferedAudio();
    EXPECT_EQ(kinds.log().encoderRuns(), 2);
    EXPECT_EQ(engine->finish(), "w3 w10");
}

TEST_F(UnifiedStreamingTest, ShortAndEmptyStreams) {
    auto engine = loaded(unified::smallConfig(13, 13));
    EXPECT_EQ(engine->finish(), "");
    EXPECT_EQ(kinds.log().encoderRuns(), 0);
    // finish() closes a stream even if it was empty, so new audio is taken up only after a reset.
    engine->reset();
    append(*engine, unified::ScriptedAudio().silence(2).token(9).samples()); // shorter than a first window
    // Three frames are far from the 26 a regular window needs; the final window takes them as they
    // are.
    EXPECT_EQ(engine->finish(), "w9");
    EXPECT_EQ(kinds.log().encoderRuns(), 1);
}

TEST_F(UnifiedStreamingTest, TwoTokensOnAFrameNeverEndBeforeTheyStart) {
    auto engine = loaded(unified::smallConfig(2, 2));
    auto clip = unified::ScriptedAudio();
    // Both tokens lie on frame 2, which starts at 2 * 0.08 = 0.16 s.
    append(*engine, clip.silence(2).token(11, 12).silence(3).samples());
    EXPECT_EQ(engine->finish(), "w11 w12");
    const auto timings = engine->consumeTokenTimings();
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.16);
    // The first token ends where the second starts, at the same instant, so its duration is 0 and
    // not negative. The second lasts one frame, to 0.24.
    EXPECT_DOUBLE_EQ(timings[0].endTime, timings[1].startTime);
    EXPECT_DOUBLE_EQ(timings[1].endTime, 0.24);
    EXPECT_FLOAT_EQ(timings[0].confidence, 0.5f);
}

TEST_F(UnifiedStreamingTest, BoostingCommitsSegmentsOfFifteenSeconds) {
    auto engine = loaded(unified::smallConfig(7, 7));
    const auto rescorer = std::make_shared<UpperCaseRescorer>();
    engine->setVocabularyBoosting(rescorer);
    const auto script = sparseScript(125); // 10 s
    stream(*engine, script.samples);
    EXPECT_TRUE(rescorer->texts.empty()); // under 15 s kept: nothing committed
    // Searching backwards from position 0 can match only there, so this tests for a prefix. The
    // partial text is still in lower case, as nothing has been rescored.
    EXPECT_EQ(script.text.rfind(engine->getPartialTranscript(), 0), 0u);
    auto upper = script.text;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(engine->finish(), upper);
    ASSERT_EQ(rescorer->texts.size(), 1u);
    // The segment keeps the space of its first word, and its audio is the whole clip, as nothing
    // had been cut off earlier.
    EXPECT_EQ(rescorer->texts[0], " " + script.text);
    EXPECT_EQ(rescorer->audioSamples[0], script.samples.size());

    // Thirty seconds more after a reset: segments are cut while streaming, at word starts, and
    // the kept audio stays bounded.
    engine->reset();
    // Cleared so that the count below covers the second stream only.
    rescorer->texts.clear();
    const auto longer = sparseScript(375);
    stream(*engine, longer.samples);
    EXPECT_GE(rescorer->texts.size(), 1u);
    // Committing a segment also lets go of its audio. With 15 s to a segment, at most a little
    // more than that may be held while 30 s stream through.
    EXPECT_LT(engine->vocabAudioSampleCount(), 17 * 16000u);
    // Upper-casing keeps the length, so equal sizes mean that no word or space was lost or doubled
    // where segments were cut.
    EXPECT_EQ(engine->finish().size(), longer.text.size());
}

TEST_F(UnifiedStreamingTest, TextBeforeBoostingIsCommittedAndSegmentsKeepTheirSpace) {
    auto engine = loaded(unified::smallConfig(2, 2));
    auto clip = unified::ScriptedAudio();
    stream(*engine, clip.silence(1).token(1).silence(6).samples());
    // The token on frame 1 is decoded here, before there is any rescorer.
    EXPECT_EQ(engine->getPartialTranscript(), "w1");
    const auto rescorer = std::make_shared<UpperCaseRescorer>();
    engine->setVocabularyBoosting(rescorer);
    EXPECT_EQ(engine->getPartialTranscript(), "w1"); // unchanged by the switch
    stream(*engine, unified::ScriptedAudio().silence(1).token(2).silence(2).token(3).silence(4).samples());
    // Text from before the switch stays as it was and the later words are rescored. The space
    // before W2 had been trimmed by the rescorer and is put back.
    EXPECT_EQ(engine->finish(), "w1 W2 W3");
    // One segment with the new words only; w1 was never offered for rescoring.
    EXPECT_EQ(rescorer->texts, std::vector<std::string>{" w2 w3"});
    // A negative start would mean a token from before the audio that the rescorer received.
    EXPECT_GE(rescorer->firstStarts[0], 0.0); // times relative to the kept audio
}

TEST_F(UnifiedStreamingTest, TokensBeforeTheKeptAudioAreCommittedUnrescored) {
    auto engine = loaded(unified::smallConfig(7, 7));
    auto clip = unified::ScriptedAudio();
    append(*engine, clip.silence(10).token(10).silence(3).samples());
    engine->processBufferedAudio(); // frame 10 is still right context
    const auto rescorer = std::make_shared<UpperCaseRescorer>();
    engine->setVocabularyBoosting(rescorer);
    // The token is decoded only now, with boosting on, but its audio came before the switch and
    // was not kept for the rescorer. It is therefore committed as decoded instead of being paired
    // with the wrong audio.
    EXPECT_EQ(engine->finish(), "w10");
    EXPECT_TRUE(rescorer->texts.empty());
}

TEST_F(UnifiedStreamingTest, ResetKeepsTheSessionAndTheCallbackAndRestartsTime) {
    auto engine = loaded(unified::smallConfig(2, 2));
    const auto rescorer = std::make_shared<UpperCaseRescorer>();
    engine->setVocabularyBoosting(rescorer);
    std::atomic<int> partials{0};
    engine->setPartialTranscriptCallback([&](const std::string&) { ++partials; });
    // Six frames: the windows end at frames 4 and 6, and the second one decodes frame 2 with its
    // token while streaming.
    const auto utterance = unified::ScriptedAudio().silence(2).token(4).silence(3).samples();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        stream(*engine, utterance);
        EXPECT_EQ(engine->finish(), "W4");
        // Frame 2 in both rounds: without a restart of time the second round would report a later
        // frame.
        EXPECT_EQ(startFrames(engine->consumeTokenTimings()), std::vector<long>{2});
        // Neither the rescorer nor the callback is set again, so the second round passes only if
        // reset() keeps both.
        engine->reset();
        EXPECT_EQ(engine->getPartialTranscript(), "");
    }
    EXPECT_EQ(partials, 4); // per round: the window's token, then its rescored text
}

TEST_F(UnifiedStreamingTest, LoadsEncoderDecoderAndJointWithTheirOwnComputeUnits) {
    struct Case {
        UnifiedEncoderPrecision precision;
        MLComputeUnits given;
        MLComputeUnits encoder;
    };
    // The 8-bit encoder turns `all` into CPU and Neural Engine; fp16 takes `all` as given, and a
    // narrower choice such as cpuAndGPU is respected.
    for (const auto& [precision, given, encoder] :
         {Case{UnifiedEncoderPrecision::int8, MLComputeUnits::all, MLComputeUnits::cpuAndNeuralEngine},
          Case{UnifiedEncoderPrecision::fp16, MLComputeUnits::all, MLComputeUnits::all},
          Case{UnifiedEncoderPrecision::int8, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU}}) {
        SCOPED_TRACE(std::string(rawValue(precision)) + " " + std::to_string(static_cast<int>(given)));
        auto configuration = std::make_shared<platform::coreml::MLModelConfiguration>();
        configuration->setComputeUnits(given);
        // The flag marks the caller's configuration. It reaches the encoder where the given units
        // are used unchanged, but not where int8 replaces `all`, because a new configuration is
        // made there.
        configuration->setAllowLowPrecisionAccumulationOnGPU(true);
        unified::UnifiedBundleSpec spec;
        spec.config = unified::smallConfig(2, 2);
        spec.precision = std::string(rawValue(precision));
        StreamingUnifiedAsrManager engine(configuration, spec.config, precision);
        engine.loadModelsFrom(bundle(spec));
        const auto loaded = engine.models();
        EXPECT_EQ(loaded->encoder->configuration().computeUnits(), encoder);
        // A configuration of its own: only the compute units are set.
        EXPECT_EQ(loaded->encoder->configuration().allowLowPrecisionAccumulationOnGPU(), encoder == given);
        EXPECT_EQ(loaded->decoder->configuration().computeUnits(), MLComputeUnits::cpuOnly);
        EXPECT_EQ(loaded->jointDecision->configuration().computeUnits(), MLComputeUnits::cpuOnly);
    }
    // The catalog's engine without a configuration gets the platform's defaults: all units.
    unified::UnifiedBundleSpec spec;
    spec.config = *unifiedConfig(StreamingModelVariant::parakeetUnified320ms);
    const auto folder = bundle(spec);
    auto built = createManager(StreamingModelVariant::parakeetUnified320ms);
    auto& engine = dynamic_cast<StreamingUnifiedAsrManager&>(*built);
    EXPECT_EQ(engine.config(), spec.config);
    EXPECT_EQ(engine.encoderPrecision(), UnifiedEncoderPrecision::int8);
    engine.loadModelsFrom(folder);
    // The default of all units is narrowed for the 8-bit encoder just as in the first case above.
    EXPECT_EQ(engine.models()->encoder->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    // Built directly without one, the engine's own default.
    const StreamingUnifiedAsrManager own(nullptr, spec.config, UnifiedEncoderPrecision::int8);
    EXPECT_EQ(own.mlConfiguration()->computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
}

TEST_F(UnifiedStreamingTest, RefusesToRunWithoutModelsOrWithAnUnusableConfiguration) {
    const auto config = unified::smallConfig(2, 2);
    StreamingUnifiedAsrManager engine(nullptr, config, UnifiedEncoderPrecision::int8);
    const auto samples = unified::ScriptedAudio().silence(1).token(5).silence(4).samples();
    // The same audio is used after the load, so the refused call in between must not consume it.
    append(engine, samples); // buffering needs no models
    try {
        engine.processBufferedAudio();
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_EQ(std::string(error.what()), "AsrManager not initialized. Call initialize() first.");
    }
    unified::UnifiedBundleSpec spec;
    spec.config = config;
    engine.loadModelsFrom(bundle(spec));
    // Six frames are enough for regular windows, but none could run before the models were there;
    // finish() catches up on them.
    EXPECT_EQ(engine.finish(), "w5"); // the audio buffered before the load

    auto broken = config;
    broken.frameSamples = 0;
    StreamingUnifiedAsrManager refused(nullptr, broken, UnifiedEncoderPrecision::int8);
    try {
        // The bundle is usable, so the refusal comes from the engine's own configuration, whose
        // frame size of 0 would leave every window empty.
        refused.loadModelsFrom(bundle(spec));
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_NE(error.message().find("frameSamples"), std::string::npos);
    }
    // A refused load leaves no models behind, so the engine still counts as not loaded.
    EXPECT_EQ(refused.models(), nullptr);

    // A missing 8-bit encoder is logged with the fp16 advice, then thrown.
    spec.streamingEncoder = false;
    EXPECT_ANY_THROW(
        StreamingUnifiedAsrManager(nullptr, config, UnifiedEncoderPrecision::int8).loadModelsFrom(bundle(spec)));
    EXPECT_TRUE(log.contains("int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot "
                             "build an execution plan on any compute unit even from an intact download \u2014 retry "
                             "with encoderPrecision: .fp16 (issue #828). Underlying error: "));

    engine.cleanup();
    EXPECT_TRUE(log.contains("StreamingUnifiedAsrManager resources cleaned up"));
    // Without models finish() throws, even though it had returned a transcript before cleanup().
    EXPECT_ANY_THROW(engine.finish());
}

TEST_F(UnifiedStreamingTest, TheRealBoostingSessionCanBeConfigured) {
    testsupport::ctc::writeCtcBundle(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
    const auto ctcModels =
        CtcModels::loadDirect(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m), CtcModelVariant::ctc110m);
    auto engine = loaded(unified::smallConfig(2, 2));
    CustomVocabularyContext vocabulary;
    vocabulary.terms.emplace_back("Sunflower");
    // Unlike setVocabularyBoosting(), which takes a ready rescorer, this builds the session from
    // the vocabulary and the CTC models, so both have to exist first.
    engine->configureVocabularyBoosting(vocabulary, ctcModels);
    EXPECT_TRUE(log.contains("Vocabulary boosting configured with 1 terms"));
    stream(*engine, unified::ScriptedAudio().silence(1).token(6).silence(4).samples());
    EXPECT_EQ(engine->finish(), "w6"); // nothing of the vocabulary heard: the text stays
}

} // namespace
} // namespace norvox
