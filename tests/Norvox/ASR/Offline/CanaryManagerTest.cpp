/*
 * Runs the Canary transcription manager on fake model bundles and checks its windowing, decoding
 * limits, half-precision reading, error reporting and text assembly. The audio is usually built
 * from a script of one optional token per frame, so the expected transcription can be derived from
 * that same script. The fakes record the calls made to the models; the record is shared by all
 * managers of a test and is therefore reset before calls are counted. Merging and argmax are
 * static functions and are tested directly, without any models.
 */
#include "Norvox/ASR/Offline/CanaryManager.hpp"
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/Offline/CanaryConfig.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/CanaryFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using testsupport::canary::BundleSpec;
using Script = std::vector<std::optional<int>>;

constexpr std::int32_t promptLength = 10;

// Tokens at every fourth frame from frame 1, cycling through 5...60, over `frames` frames.
Script everyFourthFrame(int frames) {
    Script script(static_cast<std::size_t>(frames));
    // For 40 frames, f takes 1, 5, ... 37, giving the ten tokens 5 to 14; the frames between stay
    // empty. After token 60 the remainder brings the sequence back to 5.
    for (int f = 1, k = 0; f < frames; f += 4, ++k)
        script[static_cast<std::size_t>(f)] = 5 + k % 56;
    return script;
}

// The default vocabulary's text of a script.
std::string textOf(const Script& script) {
    std::string text;
    for (const auto& token : script) {
        // Frames without a token add nothing, not even a space: {none, 5, none, 6} becomes "w5
        // w6".
        if (token) text += (text.empty() ? "w" : " w") + std::to_string(*token);
    }
    return text;
}

class CanaryManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<CanaryManager> manager(const BundleSpec& spec = {}) {
        // Every call writes into a new numbered folder, so a test can build several managers with
        // different specs without one set overwriting another.
        const auto folder = testsupport::canary::writeCanaryModels(bundles.path() / std::to_string(sets_++), spec);
        const auto& prompt = CanaryConfig::promptEnTranscribePnc;
        return std::make_unique<CanaryManager>(
            CanaryModels::load(folder, spec.precision, platform::files::FileSystem::standard()),
            std::vector<std::int32_t>(prompt.begin(), prompt.end()));
    }

    testsupport::TempHome home;
    testsupport::TempDir bundles;
    testsupport::canary::FakeKinds kinds;

private:
    int sets_ = 0;
};

TEST_F(CanaryManagerTest, CutsAudioIntoOverlappingWindows) {
    struct Case {
        std::size_t samples;
        std::vector<std::int64_t> starts;
        std::vector<std::int64_t> lengths;
    };
    // Windows hold 240000 samples and start 192000 apart, so neighbours share 48000. One sample
    // over a full window adds a second of 240001 - 192000 = 48001. For 600000 the third window
    // reaches the end with 216000 samples, so no fourth follows. Empty audio still makes one
    // window of length 0.
    const std::vector<Case> cases{
        {0, {0}, {0}},
        {240000, {0}, {240000}},
        {240001, {0, 192000}, {240000, 48001}},
        {600000, {0, 192000, 384000}, {240000, 240000, 216000}},
    };
    const auto canary = manager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        // The same manager serves all cases, so calls left from the previous one would spoil the
        // count.
        kinds.reset();
        // A ramp too quiet to script anything tells each window's first sample.
        std::vector<float> ramp(c.samples);
        for (std::size_t k = 0; k < ramp.size(); ++k)
            ramp[k] = static_cast<float>(static_cast<double>(k) * 1e-8);
        EXPECT_EQ(canary->transcribe(ramp), "");
        const auto calls = kinds.calls();
        ASSERT_EQ(calls.preprocessorCalls.size(), c.starts.size());
        for (std::size_t w = 0; w < c.starts.size(); ++w) {
            // Sample k holds k * 1e-8, so scaling back gives the window's start index. Float
            // rounding at 384000 amounts to about 0.02 of a sample, which lround removes.
            EXPECT_EQ(std::lround(calls.preprocessorCalls[w].firstSample * 1e8), c.starts[w]);
            EXPECT_EQ(calls.preprocessorCalls[w].audioLength, c.lengths[w]);
        }
    }
    // Without samples the encoder reports no frames, and the first still counts as valid.
    kinds.reset();
    canary->transcribe(std::vector<float>{});
    const auto mask = kinds.calls().firstEncoderMask;
    ASSERT_EQ(mask.size(), 188u);
    // Together the two checks say that the first frame is the only one marked valid.
    EXPECT_EQ(mask[0], 1.0f);
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1.0f), 1);
}

TEST_F(CanaryManagerTest, DecodesUntilTheEndTokenOrTheDecoderLength) {
    const auto script = everyFourthFrame(40); // ten tokens
    const auto samples = testsupport::canary::scriptedSamples(script);
    EXPECT_EQ(manager()->transcribe(samples), textOf(script));

    // The prompt fills a decoder of length 10: nothing runs.
    kinds.reset();
    EXPECT_EQ(manager({.decoderLength = 10})->transcribe(samples), "");
    EXPECT_EQ(kinds.calls().decoderRuns, 0);

    // Length 16 leaves room for six tokens.
    Script six(script.begin(), script.begin() + 24);
    // The first 24 frames carry tokens at 1, 5, 9, 13, 17 and 21: six, which is the decoder length
    // of 16 less the 10 prompt tokens.
    EXPECT_EQ(manager({.decoderLength = 16})->transcribe(samples), textOf(six));

    // Without a prompt there is no position to read the first step from: nothing runs.
    kinds.reset();
    const auto folder = testsupport::canary::writeCanaryModels(bundles.path() / "unprompted");
    EXPECT_EQ(
        CanaryManager(CanaryModels::load(folder, CanaryPrecision::int8, platform::files::FileSystem::standard()), {})
            .transcribe(samples),
        "");
    EXPECT_EQ(kinds.calls().decoderRuns, 0);

    // A decoder that declares no length gets 128 positions.
    EXPECT_EQ(manager({.decoderLength = std::nullopt})->transcribe(samples), textOf(script));

    // Silence: the end token comes first.
    kinds.reset();
    EXPECT_EQ(manager()->transcribe(std::vector<float>(32000)), "");
    // A single run shows that the whole prompt goes in at once and that its first prediction
    // already ends the decoding.
    EXPECT_EQ(kinds.calls().decoderRuns, 1);
}

TEST_F(CanaryManagerTest, HalfPrecisionOutputsDecodeAsSinglePrecision) {
    // Twenty tokens in 6.4 seconds of audio, which fit in one window, so merging plays no part
    // here.
    const auto script = everyFourthFrame(80);
    const auto samples = testsupport::canary::scriptedSamples(script);
    const auto expected = textOf(script);
    struct Case {
        const char* name;
        BundleSpec spec;
    };
    // Each case changes the type and magnitude of just one output, which must not alter the text.
    // Values below and above 1 use half-precision exponents of both signs, so a mistake in
    // converting either shows up as wrong tokens.
    const std::vector<Case> cases{
        {"encoder below 1", {.encoderType = "float16", .encoderScale = 1.0f / 4096}},
        {"encoder above 1", {.encoderType = "float16", .encoderScale = 16.0f}},
        {"decoder below 1", {.decoderType = "float16", .decoderScale = 1.0f / 1024}},
        {"decoder above 1", {.decoderType = "float16", .decoderScale = 8.0f}},
        {"logits below 1", {.logitsType = "float16", .logitsPeak = 0.25f}},
        {"logits above 1", {.logitsType = "float16", .logitsPeak = 300.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manager(c.spec)->transcribe(samples), expected);
    }
}

TEST_F(CanaryManagerTest, RefusesOutputsTooSmallToRead) {
    const auto samples = testsupport::canary::scriptedSamples(everyFourthFrame(8));
    try {
        // The encoder mask has 188 entries, so an output of 100 frames cannot cover a full window.
        // It has to be refused with a message giving its name and shape, not read beyond its end.
        manager({.encoderFrames = 100})->transcribe(samples);
        ADD_FAILURE() << "an encoder of 100 frames was read";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        EXPECT_NE(std::string(error.what()).find("`encoder` has shape [1, 1024, 100]"), std::string::npos)
            << error.what();
    }
}

TEST_F(CanaryManagerTest, RemovesSpecialPiecesFromTheText) {
    BundleSpec spec;
    // The bytes E2 96 81 are U+2581, the SentencePiece mark for the start of a word. It turns into
    // a space, dropped at the beginning of the text; "." has no mark and so joins "world"
    // directly.
    spec.vocabulary = {{5, "\xE2\x96\x81Hello"}, {6, "<|en|>"}, {7, "\xE2\x96\x81world"}, {8, "."}};
    const Script script{std::nullopt, 5, std::nullopt, 6, std::nullopt, 7, std::nullopt, 8, std::nullopt};
    EXPECT_EQ(manager(spec)->transcribe(testsupport::canary::scriptedSamples(script)), "Hello world.");
}

TEST_F(CanaryManagerTest, TranscribesAFileAtAnotherRateWithTheOverlapMergedOnce) {
    // A frame lasts 0.08 s, so the 3 s overlaps each hold about nine tokens to align on. Tokens
    // repeat only after 56 * 4 = 224 frames, or 17.9 s, longer than a 15 s window, so no window
    // contains the same token twice.
    const auto script = everyFourthFrame(375); // 30 s: windows at 0, 12 and 24 s
    const auto samples = testsupport::canary::scriptedSamples(script);
    // The clip is stored at 44.1 kHz, so the manager has to resample it to 16 kHz before the
    // scripted tokens can be recognised.
    const auto at44k = AudioConverter(44100.0).resample(samples, 16000);
    const auto file = home.path() / "clip.wav";
    testsupport::audio::writeAudioFile(file, 44100, {at44k});
    kinds.reset();
    EXPECT_EQ(manager()->transcribe(file), textOf(script));
    EXPECT_EQ(kinds.calls().preprocessorCalls.size(), 3u);
}

TEST(CanaryMergeTest, JoinsOnTheLongestCommonRun) {
    struct Case {
        std::vector<std::int32_t> prefix, suffix, merged;
    };
    // The last two arguments below are the number of tokens compared at the join and the shortest
    // run accepted. In the first case the run 3 4 5 6 matches, so only 7 8 is appended. Without a
    // long enough run the suffix is appended whole, duplicates included.
    const std::vector<Case> cases{
        {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{1, 2, 3, 4}, {2, 3, 4, 9}, {1, 2, 3, 4, 2, 3, 4, 9}},       // a run of 3 is too short
        {{5, 6, 7, 8, 1, 2}, {5, 6, 7, 8, 9}, {5, 6, 7, 8, 1, 2, 9}}, // the prefix keeps its tail
        {{}, {1, 2}, {1, 2}},
        {{1, 2}, {}, {1, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CanaryManager::mergeTokenStreams(c.prefix, c.suffix, 32, 4), c.merged);
    // Only the last and first 32 tokens are compared.
    std::vector<std::int32_t> longPrefix{1, 2, 3, 4};
    // The prefix now has 44 tokens and its last 32 are all zeros, so the matching 1 2 3 4 is out
    // of reach and all five suffix tokens are appended.
    longPrefix.insert(longPrefix.end(), 40, 0);
    EXPECT_EQ(CanaryManager::mergeTokenStreams(longPrefix, {1, 2, 3, 4, 7}, 32, 4).size(), longPrefix.size() + 5);
}

TEST(CanaryArgmaxTest, FirstLargestFiniteValueWins) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> values;
        std::int32_t index;
    };
    // A tie goes to the lower index, and NaN and infinities are passed over; with no finite value
    // the result is 0. The all-negative case fails if the search starts from a maximum of 0.
    const std::vector<Case> cases{
        {{0.5f, 2.0f, 2.0f}, 1},
        {{nan, 1.0f, nan}, 1},
        {{-inf, nan, -inf}, 0},
        {{-3.0f, -1.0f}, 1},
    };
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
        for (const auto& c : cases) {
            MLMultiArray logits({1, static_cast<std::int64_t>(c.values.size())}, type);
            for (std::size_t i = 0; i < c.values.size(); ++i)
                logits.setValue(static_cast<std::int64_t>(i), c.values[i]);
            EXPECT_EQ(CanaryManager::argmax(logits), c.index);
        }
    }
}

} // namespace
} // namespace norvox
