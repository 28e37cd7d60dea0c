/*
 * Exercises the TDT recognizer through fake bundles whose output is dictated by scripted audio, so
 * that text, timings and confidence can be predicted from the clip. Audio goes through the
 * preprocessor, encoder and decoder of a bundle written for the test, while a call log shared by
 * the fakes counts encoder runs. Those counts reveal whether an empty decode was retried and
 * whether audio was handled in one pass. Two subclasses hook into the preparation of the
 * preprocessor input, one to record declared lengths and one to call back into the manager.
 * Further tests cover loading and unloading, concurrent use, long audio and the buffer and file
 * entry points.
 */
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/Common/ASRError.hpp"
#include "platform/audio/AudioError.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace norvox {
namespace {

using testsupport::tdt::FakeCallLog;
using testsupport::tdt::ScriptedAudio;
using testsupport::tdt::TdtBundleSpec;

// Only ASRError is caught; another exception passes through and fails the test by itself. When
// nothing is thrown, the failure is recorded here, and the returned case merely satisfies the
// signature.
ASRError::Case asrErrorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const ASRError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no ASRError";
    return ASRError::Case::modelLoadFailed;
}

// A clip of "hello, world" between silences: tokens at frames 1, 3 and 4.
ScriptedAudio helloWorld() { return ScriptedAudio().silence().token(100).silence().token(101).token(102).silence(); }

class AsrManagerTest : public ::testing::Test {
protected:
    // The adjustment is a plain function pointer, so only lambdas without captures fit. The
    // counter gives each bundle its own folder, which lets one test hold several of the same
    // version.
    AsrModels bundle(AsrModelVersion version, void (*adjust)(TdtBundleSpec&) = nullptr) {
        auto spec = testsupport::tdt::specFor(version);
        spec.pieces = {{100, "\u2581hello"}, {101, ","}, {102, "\u2581world"}};
        if (adjust) adjust(spec);
        const auto folder = dir_ / (std::string(caseName(version)) + std::to_string(++bundles_));
        testsupport::tdt::writeTdtBundle(folder, spec);
        return AsrModels::loadLocal(folder, version);
    }
    std::shared_ptr<AsrManager> manager(AsrModelVersion version = AsrModelVersion::v3,
                                        void (*adjust)(TdtBundleSpec&) = nullptr,
                                        const ASRConfig& config = ASRConfig::defaultValue()) {
        return AsrManager::create(config, bundle(version, adjust));
    }
    // The call log is static and outlives a test, so counts from an earlier one would otherwise
    // leak into this one.
    void SetUp() override { FakeCallLog::reset(); }

    testsupport::TempHome home_;
    testsupport::TempDir dir_;
    int bundles_ = 0;
};

TEST_F(AsrManagerTest, ScriptedClipGivesTextTimingsAndConfidence) {
    for (const auto version : {AsrModelVersion::v3, AsrModelVersion::v2, AsrModelVersion::tdtCtc110m}) {
        SCOPED_TRACE(caseName(version));
        const auto recognizer = manager(version);
        auto state = TdtDecoderState::make(recognizer->decoderLayerCount());
        const auto samples = helloWorld().samples();
        const auto result = recognizer->transcribe(samples, state);
        EXPECT_EQ(result.text, "hello, world");
        EXPECT_FLOAT_EQ(result.confidence, 0.9f);
        // The clip has six frames of 1280 samples: 7680 / 16000 = 0.48 s.
        EXPECT_DOUBLE_EQ(result.duration, 6 * 1280 / 16000.0);
        ASSERT_TRUE(result.tokenTimings);
        ASSERT_EQ(result.tokenTimings->size(), 3u);
        // The tokens are scripted at frames 1, 3 and 4, and the reported starts lie one frame of
        // 0.08 s earlier: frame 3 gives (3 - 1) * 0.08 = 0.16. Each token lasts one frame, so its
        // end is the start plus 0.08.
        const double starts[] = {0.0, 0.16, 0.24};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR((*result.tokenTimings)[i].startTime, starts[i], 1e-9);
            EXPECT_NEAR((*result.tokenTimings)[i].endTime, starts[i] + 0.08, 1e-9);
        }
        EXPECT_EQ(state.lastToken, 102);
        EXPECT_FALSE(state.timeJump.has_value());
    }
}

TEST_F(AsrManagerTest, ShortestAcceptedAudio) {
    const auto recognizer = manager();
    auto state = TdtDecoderState::make(2);
    // 4799 samples are one short of the minimum. The clip below has exactly 2 * 1280 + 2240 =
    // 4800, which is 0.3 s and is accepted with the same state.
    EXPECT_EQ(asrErrorOf([&] { recognizer->transcribe(std::vector<float>(4799), state); }),
              ASRError::Case::invalidAudioData);
    const auto result = recognizer->transcribe(ScriptedAudio().token(100).token(102).tail(2240).samples(), state);
    EXPECT_DOUBLE_EQ(result.duration, 0.3);
    EXPECT_EQ(result.text, "hello world");
}

TEST_F(AsrManagerTest, AlignmentAndWindowArithmetic) {
    // Lengths round up to whole frames of 1280 samples: 239000 becomes 187 * 1280 = 239360. For
    // 239500 the next multiple would be 240640, beyond the 240000 samples of a window, so it stays
    // as it is. With alignment turned off, the length is just the sample count.
    const std::tuple<std::size_t, std::size_t, std::int64_t> cases[] = {
        {1000, 1280, 1280}, {1280, 1280, 1280}, {239000, 239360, 239360}, {239500, 239500, 239500}};
    for (const auto& [count, size, length] : cases) {
        const auto aligned = AsrManager::frameAlignedAudio(std::vector<float>(count, 1.0f), true);
        EXPECT_EQ(aligned.samples.size(), size) << count;
        EXPECT_EQ(aligned.frameAlignedLength, length) << count;
        EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(count), false).frameAlignedLength,
                  static_cast<std::int64_t>(count));
    }
}

TEST_F(AsrManagerTest, LifecycleAndAvailability) {
    auto recognizer = manager(AsrModelVersion::fennic2);
    auto state = TdtDecoderState::make(2);
    const auto samples = helloWorld().samples();
    EXPECT_FALSE(recognizer->melChunkContext());
    // After cleanup the manager object lives on without models: transcribing reports
    // notInitialized and no clone can be made. Loading another bundle makes the same object usable
    // again.
    recognizer->cleanup();
    EXPECT_FALSE(recognizer->isAvailable());
    EXPECT_EQ(asrErrorOf([&] { recognizer->transcribe(samples, state); }), ASRError::Case::notInitialized);
    EXPECT_FALSE(recognizer->makeWorkerClone());
    recognizer->loadModels(bundle(AsrModelVersion::v2));
    // The answer follows the installed version: it was false for the first bundle and turns true
    // with v2. A manager without models, checked further down, also says true.
    EXPECT_TRUE(recognizer->melChunkContext());
    // A reset must leave the models installed, since the next call transcribes without loading
    // again.
    recognizer->reset();
    EXPECT_EQ(recognizer->transcribe(samples, state).text, "hello, world");
    const auto clone = recognizer->makeWorkerClone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->asrModels()->decoder, recognizer->asrModels()->decoder); // the same loaded models

    EXPECT_TRUE(AsrManager::create()->melChunkContext());
    EXPECT_FALSE(AsrManager::create()->isAvailable());
    EXPECT_TRUE(manager(AsrModelVersion::tdtCtc110m)->isAvailable());
    EXPECT_EQ(manager(AsrModelVersion::tdtCtc110m)->decoderLayerCount(), 1);
    // This edits a local copy of the models. For v3 a missing encoder alone is enough to make the
    // manager unavailable.
    auto withoutEncoder = bundle(AsrModelVersion::v3);
    withoutEncoder.encoder.reset();
    EXPECT_FALSE(AsrManager::create(ASRConfig::defaultValue(), withoutEncoder)->isAvailable());
    // The accessor hands out one lasting object, not a new one per call, and it must carry no
    // output backings.
    EXPECT_EQ(&recognizer->predictionOptions(), &recognizer->predictionOptions());
    EXPECT_TRUE(recognizer->predictionOptions().outputBackings().empty());
}

TEST_F(AsrManagerTest, MissingEncoderInputNamesBothProviders) {
    auto spec = testsupport::tdt::specFor(AsrModelVersion::v3);
    const auto folder = dir_ / "extra-input";
    testsupport::tdt::writeTdtBundle(folder, spec);
    // Replaces the encoder in the finished bundle with one that also asks for speaker, an input
    // that neither provider has. It has to happen after the bundle is written and before it is
    // loaded.
    testsupport::tdt::encoderModel(spec).input("speaker", "float32", {1, 4}).writeCompiled(folder, "Encoder");
    const auto recognizer =
        AsrManager::create(ASRConfig::defaultValue(), AsrModels::loadLocal(folder, AsrModelVersion::v3));
    auto state = TdtDecoderState::make(2);
    try {
        recognizer->transcribe(helloWorld().samples(), state);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Missing required encoder input: speaker. Available inputs: mel, mel_length, "
                                   "fallback inputs: audio_length, audio_signal");
    }
}

TEST_F(AsrManagerTest, EmptyDecodeRecovery) {
    ScriptedAudio speech;
    // Fifteen pairs of a token and a silent frame give 30 * 1280 = 38400 samples, above the 32000
    // that recovery requires.
    for (int i = 0; i < 15; ++i)
        speech.token(100 + 2 * i).silence(); // 30 frames, 2.4 s
    const auto samples = speech.samples();
    struct Case {
        void (*adjust)(TdtBundleSpec&);
        const char* policy;
        int encoderRuns;
    };
    // The policies are tried in a fixed order after the normal pass, so the run count tells how
    // far the recovery went: encoderFull is the second run, preprocessorFull the third and
    // trimmedTail the fourth. Each adjustment makes the fake decode empty until the named policy
    // is reached.
    const Case cases[] = {
        {[](TdtBundleSpec& s) { s.encoderParameters = R"({"emptyUnlessFullMel": true})"; }, "encoderFull", 2},
        {[](TdtBundleSpec& s) { s.preprocessorParameters = R"({"emptyUnlessFullAudio": true})"; }, "preprocessorFull",
         3},
        {[](TdtBundleSpec& s) { s.encoderParameters = R"({"emptyWhenMelLengthAbove": 230})"; }, "trimmedTail", 4},
    };
    for (const auto& c : cases) {
        const auto recognizer = manager(AsrModelVersion::v3, c.adjust);
        auto state = TdtDecoderState::make(2);
        testsupport::LogCapture log;
        // Reset after the manager is built, so that the count covers this transcription alone.
        FakeCallLog::reset();
        const auto result = recognizer->transcribe(samples, state);
        EXPECT_FALSE(result.text.empty()) << c.policy;
        EXPECT_EQ(FakeCallLog::encoderRuns(), c.encoderRuns) << c.policy;
        const auto lines = log.messagesContaining("Empty decode of 2.4 s of speech recovered with the " +
                                                  std::string(c.policy) + " length policy (#909): ");
        EXPECT_EQ(lines.size(), 1u) << c.policy;
        // The state has to come from the pass that found tokens, not from the empty one before it.
        EXPECT_TRUE(state.lastToken.has_value());
    }

    // Quiet audio does not arm the recovery, and neither does a v2 bundle.
    const auto quietRecognizer = manager(AsrModelVersion::v3, cases[0].adjust);
    auto state = TdtDecoderState::make(2);
    FakeCallLog::reset();
    // 40000 samples are long enough for a recovery, so the low level of 0.002 is what prevents it.
    // The bundle is one that encoderFull would rescue, and a single encoder run shows that no
    // retry was made.
    const auto quiet = quietRecognizer->transcribe(std::vector<float>(40000, 0.002f), state);
    EXPECT_EQ(FakeCallLog::encoderRuns(), 1);
    EXPECT_EQ(quiet.text, "");
    EXPECT_FLOAT_EQ(quiet.confidence, 0.1f);
    // The same loud clip and the same fake behaviour as in the first case, so only the version
    // stops the retry here.
    const auto v2 = manager(AsrModelVersion::v2, cases[0].adjust);
    FakeCallLog::reset();
    testsupport::LogCapture log;
    EXPECT_FLOAT_EQ(v2->transcribe(samples, state, Language::german).confidence, 0.1f);
    EXPECT_EQ(FakeCallLog::encoderRuns(), 1);
    EXPECT_TRUE(log.contains("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model "
                             "is v2."));

    // A first pass that only suppressed tokens is not empty: it stands without retries.
    const auto suppressing = manager(AsrModelVersion::v3);
    AsrManager::InferenceArguments arguments;
    // The clip has only 30 frames, so a limit of 1000 suppresses its 15 tokens. The hypothesis
    // then has an empty sequence but a filled list of suppressed tokens, and that list is what
    // tells it apart from a failed decode.
    arguments.emitTokensAfterGlobalFrame = 1000;
    FakeCallLog::reset();
    const auto suppressed = suppressing->executeMLInferenceWithTimings(samples, arguments, state);
    EXPECT_TRUE(suppressed.hypothesis.ySequence.empty());
    EXPECT_EQ(suppressed.hypothesis.suppressedTokens.size(), 15u);
    EXPECT_EQ(FakeCallLog::encoderRuns(), 1);
}

TEST_F(AsrManagerTest, RecoveryRules) {
    // At least 32000 samples, or 2 s, are needed. The second argument is the real length, so a
    // full window of 240000 loud samples with only 20000 real ones does not qualify. The level
    // limit lies between 0.002 and 0.004.
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(31999, 1.0f), 31999));
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(240000, 1.0f), 20000));
    EXPECT_TRUE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(32000, 0.004f), 32000));
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(32000, 0.002f), 32000));
    // One token is not believed even at full confidence. Two are accepted with confidences of 0.6
    // and 0.9, but not when the confidences are missing.
    TdtHypothesis one;
    one.ySequence = {1};
    one.tokenConfidences = {1.0f};
    EXPECT_FALSE(AsrManager::recoveryIsCredible(one));
    TdtHypothesis two;
    two.ySequence = {1, 2};
    two.tokenConfidences = {0.6f, 0.9f};
    EXPECT_TRUE(AsrManager::recoveryIsCredible(two));
    two.tokenConfidences.clear();
    EXPECT_FALSE(AsrManager::recoveryIsCredible(two));
    EXPECT_EQ(AsrManager::emptyDecodeRecoveryPolicies()[3].description(), "encoderFull+trimmedTail");
    EXPECT_EQ(InferenceLengthPolicy{}.description(), "actual");
    // The policies are bit flags: 5 = 1 + 4 sets two of them, and their names are joined with a
    // plus. With no bit set the description is actual.
    EXPECT_EQ(InferenceLengthPolicy{5}.description(), "encoderFull+trimmedTail");

    using platform::coreml::MLMultiArray;
    using platform::coreml::MLMultiArrayDataType;
    // The full length is read from the last of the three dimensions, here 1501.
    auto mel = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 4, 1501}, MLMultiArrayDataType::float32);
    auto length = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
    const auto provider = std::make_shared<platform::coreml::MLDictionaryFeatureProvider>(
        platform::coreml::MLDictionaryFeatureProvider::Dictionary{
            {"mel", platform::coreml::MLFeatureValue(mel)},
            {"mel_length", platform::coreml::MLFeatureValue(length)},
            {"other", platform::coreml::MLFeatureValue::fromInt64(3)}});
    // The result is a new provider with a replaced mel_length and the other features carried over.
    // Writing into the existing array would change the input that further retries start from.
    const auto full = AsrManager::declaringFullMelLength(provider);
    EXPECT_EQ(full->featureValue("mel_length")->multiArrayValue()->value(0), 1501);
    EXPECT_EQ(full->featureValue("other")->int64Value(), 3);
    EXPECT_EQ(length->value(0), 0); // the original is left alone
    // A mel with two dimensions does not have the expected layout, so the very same provider comes
    // back, its length untouched.
    const auto flat = std::make_shared<platform::coreml::MLDictionaryFeatureProvider>(
        platform::coreml::MLDictionaryFeatureProvider::Dictionary{
            {"mel", platform::coreml::MLFeatureValue(
                        std::make_shared<MLMultiArray>(MLMultiArray::Shape{4, 1501}, MLMultiArrayDataType::float32))},
            {"mel_length", platform::coreml::MLFeatureValue(length)}});
    EXPECT_EQ(AsrManager::declaringFullMelLength(flat), flat);
}

// Records what the preprocessor is told, to check the length policies.
class RecordingManager : public AsrManager {
public:
    RecordingManager(AsrModels models) : AsrManager(ASRConfig::defaultValue(), std::move(models)) {}
    std::shared_ptr<const platform::coreml::MLFeatureProvider>
    preparePreprocessorInput(std::span<const float> samples, std::optional<std::int64_t> actualLength) const override {
        declared.push_back(actualLength);
        return AsrManager::preparePreprocessorInput(samples, actualLength);
    }
    // Mutable because the overridden method is const, yet has to note every length it is given, in
    // call order.
    mutable std::vector<std::optional<std::int64_t>> declared;
};

TEST_F(AsrManagerTest, LengthPoliciesDeclareNoMoreThanTheWindow) {
    const auto recognizer = std::make_shared<RecordingManager>(bundle(AsrModelVersion::v3));
    auto state = TdtDecoderState::make(2);
    const std::vector<float> window(240000);
    AsrManager::InferenceArguments arguments;
    arguments.originalLength = 100000;
    // The window is 240000 samples long but only 100000 are real. Trimming the tail declares
    // 96000, less than the real length and far from the whole window.
    recognizer->runInference(window, arguments, InferenceLengthPolicy::trimmedTail(), state);
    // preprocessorFull wins over trimmedTail when both are set: no length is declared at all,
    // which shows as an empty entry.
    recognizer->runInference(window, arguments,
                             InferenceLengthPolicy::preprocessorFull() | InferenceLengthPolicy::trimmedTail(), state);
    arguments.originalLength = 48000;
    // Without a policy the real length passes through unchanged.
    recognizer->runInference(window, arguments, {}, state);
    // A window shorter than the 2 s trimmedTail keeps is declared as long as it is.
    arguments.originalLength = std::nullopt;
    recognizer->runInference(std::vector<float>(20000), arguments, InferenceLengthPolicy::trimmedTail(), state);
    EXPECT_EQ(recognizer->declared, (std::vector<std::optional<std::int64_t>>{96000, std::nullopt, 48000, 20000}));
}

// Calls back into the manager from inside a pass, as the long-audio road does.
class ReentrantManager : public AsrManager {
public:
    ReentrantManager(AsrModels models) : AsrManager(ASRConfig::defaultValue(), std::move(models)) {}
    std::shared_ptr<const platform::coreml::MLFeatureProvider>
    preparePreprocessorInput(std::span<const float> samples, std::optional<std::int64_t> actualLength) const override {
        // These calls come in while transcribe is still running on the same manager. If the
        // manager held a plain lock throughout a pass, they would wait for themselves and the test
        // would hang.
        if (isAvailable() && modelVersion() && !vocabulary().empty()) innerText = convertTokensToText({100, 102});
        return AsrManager::preparePreprocessorInput(samples, actualLength);
    }
    mutable std::string innerText;
};

TEST_F(AsrManagerTest, OverlappingCallsShareOneManager) {
    const auto reentrant = std::make_shared<ReentrantManager>(bundle(AsrModelVersion::v3));
    auto state = TdtDecoderState::make(2);
    const auto samples = helloWorld().samples();
    EXPECT_EQ(reentrant->transcribe(samples, state).text, "hello, world");
    // Tokens 100 and 102 skip the comma piece 101, so this text differs from the outer result and
    // cannot be mistaken for it.
    EXPECT_EQ(reentrant->innerText, "hello world");

    // Transcriptions on several threads while the bundle is taken out and put back: each call
    // recognizes the clip or finds no bundle installed.
    const auto recognizer = manager();
    // A copy taken before the swapping starts, so the models stay alive and can be installed again
    // after cleanup.
    const auto models = *recognizer->asrModels();
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done) {
            recognizer->cleanup();
            recognizer->loadModels(models);
        }
    });
    std::vector<std::thread> callers;
    std::atomic<int> recognized{0};
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                // Transcribing changes the state passed in, so each call gets its own. Sharing one
                // between threads would be a data race.
                auto own = TdtDecoderState::make(2);
                try {
                    if (recognizer->transcribe(samples, own).text == "hello, world") ++recognized;
                } catch (const ASRError& error) {
                    EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
                    // Finding no bundle is a valid outcome as well, so it is counted too: 3
                    // threads * 10 calls = 30. Any other text or error leaves the total short or
                    // fails the check above.
                    ++recognized;
                }
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    // The flag must be set before the swapper is joined, since its loop has no other end. Setting
    // it only after the callers have finished keeps the swapping going for as long as they run.
    done = true;
    swapper.join();
    EXPECT_EQ(recognized, 30);
}

TEST_F(AsrManagerTest, LongAudioTakesItsOwnRoad) {
    const auto recognizer = manager();
    auto state = TdtDecoderState::make(2);
    // A marker value: the long road must leave the caller's state alone, so it is still 7 at the
    // end.
    state.timeJump = 7;
    recognizer->transcriptionProgressStream(); // the session opened at construction
    const auto stream = recognizer->transcriptionProgressStream();
    EXPECT_EQ(stream->next(), 0.0);
    // One sample more than a window of 240000 is enough to leave the single pass.
    const auto result = recognizer->transcribe(std::vector<float>(240001), state);
    EXPECT_EQ(result.text, "");
    EXPECT_DOUBLE_EQ(result.duration, 240001 / 16000.0);
    std::vector<double> progress; // the first window's end, then the session's end
    // The loop tests whether a value is present, not whether it is nonzero, so a progress of 0.0
    // would not stop it. It ends when the session closes the stream.
    while (const auto value = stream->next())
        progress.push_back(*value);
    // The first window ends on a whole frame, 187 * 1280 = 239360 samples, hence the fraction just
    // below 1.
    EXPECT_EQ(progress, (std::vector<double>{239360 / 240001.0, 1.0}));
    EXPECT_EQ(state.timeJump, 7);
    FakeCallLog::reset();
    // Exactly 240000 samples still fit one window, so the encoder runs once.
    recognizer->transcribe(std::vector<float>(240000), state);
    EXPECT_EQ(FakeCallLog::encoderRuns(), 1);
}

TEST_F(AsrManagerTest, BufferAndFileEntryPoints) {
    const auto samples = helloWorld().samples();
    // 7680 is the length of the clip, 6 * 1280 samples, which puts the file below right on the
    // threshold.
    const auto recognizer = manager(AsrModelVersion::v3, nullptr, ASRConfig({.streamingThreshold = 7680}));
    auto state = TdtDecoderState::make(2);

    auto buffer = platform::audio::PCMBuffer::make(
        *platform::audio::AudioFormat::make(platform::audio::AudioFormat::CommonFormat::float32, 16000, 1, false),
        static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    // The capacity given at creation does not say how many frames are valid, so the length is set
    // once the samples are in place.
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    EXPECT_EQ(recognizer->transcribe(*buffer, state).text, "hello, world");

    const auto file = dir_ / "clip.wav";
    testsupport::audio::writeAudioFile(file, 16000, {samples});
    EXPECT_EQ(recognizer->transcribe(file, state).text, "hello, world"); // exactly the threshold: read whole

    // One frame more goes to the disk-backed road, whose temporary file is gone afterwards.
    auto longer = samples;
    longer.push_back(0);
    testsupport::audio::writeAudioFile(file, 16000, {longer});
    EXPECT_EQ(recognizer->transcribe(file, state).text, "hello, world");
    EXPECT_TRUE(std::filesystem::is_empty(home_.tmp()) || !std::filesystem::exists(home_.tmp()));
    // With streaming disabled the threshold no longer matters, and the same file of 7681 samples
    // is read whole.
    const auto whole =
        manager(AsrModelVersion::v3, nullptr, ASRConfig({.streamingEnabled = false, .streamingThreshold = 7680}));
    EXPECT_EQ(whole->transcribe(file, state).text, "hello, world");

    // A header that claims a rate of 1 Hz would ask for a 16000-fold resampling: bad audio.
    {
        // Opening for both reading and writing keeps the rest of the file. The sample rate of a
        // WAV header sits at byte 24 as four little-endian bytes, so 1, 0, 0, 0 means 1 Hz. The
        // block closes the stream, which flushes the change before a reader opens the file.
        std::fstream wav(file, std::ios::in | std::ios::out | std::ios::binary);
        wav.seekp(24);
        const char one[4] = {1, 0, 0, 0};
        wav.write(one, 4);
    }
    // Both managers get the file, because one streams it from disk and the other reads it whole,
    // and both have to report the same case.
    for (const auto& reader : {recognizer, whole}) {
        try {
            reader->transcribe(file, state);
            ADD_FAILURE() << "a rate of 1 Hz was accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::invalidAudioData);
        }
    }

    // A header that claims a rate of 0 is refused, not divided by.
    {
        std::fstream wav(file, std::ios::in | std::ios::out | std::ios::binary);
        wav.seekp(24);
        const char zero[4] = {};
        wav.write(zero, 4);
    }
    // The audio layer already refuses such a header when the file opens, on both roads.
    for (const auto& reader : {recognizer, whole}) {
        try {
            reader->transcribe(file, state);
            ADD_FAILURE() << "a rate of 0 was accepted";
        } catch (const platform::PlatformError& error) {
            // The error type differs from the 1 Hz case: this one is a PlatformError of the audio
            // domain, not an ASRError. An ASRError here would escape the handler and fail the
            // test.
            EXPECT_EQ(error.domain(), platform::audio::audioErrorDomain) << error.what();
        }
    }
}

} // namespace
} // namespace norvox
