/*
 * Decodes the same scripted clip through two forms of one model bundle, the JSON fakes and ML
 * Programs, and demands identical results. One spec describes the bundle and is written out twice;
 * each copy is loaded into its own recognizer with a fresh decoder state. Text, confidence,
 * duration, token timings and the state left behind are then compared. The cases vary the model
 * version, the tensor layouts and the length of the audio.
 */
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "platform/core/Environment.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TdtMilFixtures.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

// The recognizer over ML Program bundles of the real bundle contracts: the scripted clips decode
// exactly as they do through the JSON kinds.
namespace norvox {
namespace {

using testsupport::tdt::ScriptedAudio;
using testsupport::tdt::TdtBundleSpec;

// Keeps the decoder state's leftovers beside the result, since two runs could agree on the text
// and still hand different states to a following call.
struct Decoded {
    ASRResult result;
    std::optional<int> lastToken;
    std::optional<int> timeJump;
};

class AsrManagerMLProgramTest : public ::testing::Test {
protected:
    // The clip decoded through both kinds of the same bundle.
    std::pair<Decoded, Decoded> decodeBoth(AsrModelVersion version, const std::vector<float>& samples,
                                           const std::function<void(TdtBundleSpec&)>& adjust = nullptr) {
        auto spec = testsupport::tdt::specFor(version);
        spec.pieces = {{100, "\u2581hello"}, {101, ","}, {102, "\u2581world"}};
        // The adjustment comes before either bundle is written, so both forms describe the same
        // model. Applied later, it would make the comparison meaningless.
        if (adjust) adjust(spec);
        // The counter keeps folders apart when one test decodes the same version several times, as
        // the layout test does with v3.
        const auto name = std::string(caseName(version)) + std::to_string(++bundles_);
        const auto json = testsupport::tdt::writeTdtBundle(dir_ / ("json-" + name) / "bundle", spec);
        const auto program = testsupport::tdt::writeTdtMlProgramBundle(dir_ / ("mil-" + name) / "bundle", spec);
        return {decode(json, version, samples), decode(program, version, samples)};
    }

    static Decoded decode(const std::filesystem::path& folder, AsrModelVersion version,
                          const std::vector<float>& samples) {
        const auto recognizer = AsrManager::create(ASRConfig::defaultValue(), AsrModels::loadLocal(folder, version));
        // The state needs as many layers as the loaded decoder, which depends on the version, so
        // the count is asked of the recognizer and not fixed.
        auto state = TdtDecoderState::make(recognizer->decoderLayerCount());
        auto result = recognizer->transcribe(samples, state);
        // Run times differ from one run to the next even when the decoding is identical, so they
        // are cleared from the result.
        result.processingTime = 0;
        result.performanceMetrics.reset();
        return {std::move(result), state.lastToken, state.timeJump};
    }

    static void expectSame(const Decoded& json, const Decoded& program) {
        EXPECT_EQ(program.result.text, json.result.text);
        // Exact equality is meant for the floating-point values too: both forms are expected to
        // give the same numbers, not merely close ones.
        EXPECT_EQ(program.result.confidence, json.result.confidence);
        EXPECT_EQ(program.result.duration, json.result.duration);
        EXPECT_EQ(program.result.tokenTimings, json.result.tokenTimings);
        EXPECT_EQ(program.lastToken, json.lastToken);
        EXPECT_EQ(program.timeJump, json.timeJump);
    }

    testsupport::TempHome home_;
    testsupport::TempDir dir_;
    int bundles_ = 0;
    // As a member it is in place before a test body creates its first recognizer.
    platform::Environment::ScopedOverride noEmissionDelay_{"TDT_EMISSION_DELAY_FRAMES", "0"};
};

// Tokens, a token with a second token at its frame, a loud blank that jumps, and a partial frame.
ScriptedAudio clip() {
    return ScriptedAudio()
        .silence()
        .token(100, 1, 0.75f)
        .silence()
        .frame({101, 0, 0.5f, 102, 7})
        .token(8192, 2)
        .silence(2)
        .token(100)
        .tail(500);
}

} // namespace

TEST_F(AsrManagerMLProgramTest, ScriptedClipDecodesAsThroughTheJsonKinds) {
    for (const auto version : {AsrModelVersion::v3, AsrModelVersion::v2, AsrModelVersion::tdtCtc110m}) {
        SCOPED_TRACE(caseName(version));
        const auto [json, program] = decodeBoth(version, clip().samples());
        // The fixed text anchors the comparison, which would also pass if both forms were wrong in
        // the same way. Tokens 100, 101, 102 and 100 give it; the comma piece has no word marker
        // and so joins hello.
        EXPECT_EQ(json.result.text, "hello, world hello");
        expectSame(json, program);
    }
}

TEST_F(AsrManagerMLProgramTest, BundleLayoutsDecodeAsThroughTheJsonKinds) {
    const struct {
        const char* what;
        std::function<void(TdtBundleSpec&)> adjust;
    } layouts[] = {
        {"time-major encoder", [](TdtBundleSpec& spec) { spec.encoderTimeMajor = true; }},
        {"decoder hidden last", [](TdtBundleSpec& spec) { spec.decoderHiddenLast = true; }},
        {"joint with top-K", [](TdtBundleSpec& spec) { spec.topK = 4; }},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.what);
        const auto [json, program] = decodeBoth(AsrModelVersion::v3, clip().samples(), layout.adjust);
        expectSame(json, program);
    }
}

TEST_F(AsrManagerMLProgramTest, LongAudioDecodesAsThroughTheJsonKinds) {
    ScriptedAudio audio;
    for (int frame = 0; frame < 400; ++frame) {
        // One frame in eight speaks, the first being frame 3 with token 10 and the last frame 395
        // with token 59. That makes 50 tokens in 400 frames, or 32 s at 1280 samples a frame, more
        // than a single window holds.
        if (frame % 8 == 3) {
            audio.token(10 + (frame / 8) % 80);
        } else {
            audio.silence();
        }
    }
    const auto [json, program] = decodeBoth(AsrModelVersion::v3, audio.samples());
    // Two empty results would also be equal, so a minimum number of tokens is required first.
    EXPECT_GT(json.result.tokenTimings->size(), 40u);
    expectSame(json, program);
}

} // namespace norvox
