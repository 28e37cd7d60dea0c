/*
 * Tests the building blocks shared by the unified engines, then the loading of both engines from
 * the hub. In a running engine the windower plans sample ranges, the mel extractor turns a window
 * into encoder input, and the decoder turns encoder frames into tokens on global frame numbers,
 * all sized by one configuration. The decoder tests run on fake networks that follow scripted
 * tokens and log their runs. The download tests check that a bad configuration is refused before
 * anything is requested or changed on disk.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/StreamingModelVariant.hpp"
#include "Norvox/Streaming/StreamingUnifiedAsrManager.hpp"
#include "Norvox/Streaming/UnifiedAsrManager.hpp"
#include "Norvox/Streaming/UnifiedDecoderFeatureProvider.hpp"
#include "Norvox/Streaming/UnifiedEncoderFeatureProvider.hpp"
#include "Norvox/Streaming/UnifiedJointDecisionFeatureProvider.hpp"
#include "Norvox/Streaming/UnifiedMelExtractor.hpp"
#include "Norvox/Streaming/UnifiedRnntDecoder.hpp"
#include "Norvox/Streaming/UnifiedStreamingWindower.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/UnifiedFakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace norvox {
namespace {

namespace unified = testsupport::unified;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Variant = StreamingModelVariant;

TEST(UnifiedConfig, DerivesItsGeometryAndRefusesWhatCannotRun) {
    // The suffix lists left context, chunk and right context in encoder frames.
    EXPECT_EQ(unifiedConfig(Variant::parakeetUnified2080ms)->contextSuffix(), "70_13_13");
    std::vector<std::int64_t> latencies;
    for (const auto variant : {Variant::parakeetUnified2080ms, Variant::parakeetUnified1120ms,
                               Variant::parakeetUnified320ms, Variant::parakeetUnified640ms}) {
        const auto config = *unifiedConfig(variant);
        EXPECT_NO_THROW(config.validate());
        latencies.push_back(config.latencyMs());
    }
    // Latency is chunk plus right context at 80 ms a frame: (13 + 13) * 80 = 2080 and (7 + 1) * 80
    // = 640. Left context is past audio and adds none.
    EXPECT_EQ(latencies, (std::vector<std::int64_t>{2080, 1120, 320, 640}));
    const UnifiedConfig standard;
    // A window is 70 + 13 + 13 = 96 frames of 1280 samples.
    EXPECT_EQ(standard.windowSamples(), 96 * 1280);
    EXPECT_EQ(standard.chunkSamples(), 13 * 1280);

    struct Case {
        const char* field;
        void (*change)(UnifiedConfig&);
    };
    // Each case breaks one field of a default configuration that is otherwise usable, so the field
    // name found in the message tells which check refused it.
    for (const auto& [field, change] : {
             Case{"frameSamples", [](UnifiedConfig& c) { c.frameSamples = 0; }},
             Case{"sampleRate", [](UnifiedConfig& c) { c.sampleRate = -16000; }},
             Case{"chunkFrames", [](UnifiedConfig& c) { c.chunkFrames = 0; }},
             Case{"melFeatures", [](UnifiedConfig& c) { c.melFeatures = 0; }},
             Case{"decoderHidden", [](UnifiedConfig& c) { c.decoderHidden = 0; }},
             Case{"maxSymbolsPerFrame", [](UnifiedConfig& c) { c.maxSymbolsPerFrame = 0; }},
             Case{"leftFrames", [](UnifiedConfig& c) { c.leftFrames = -1; }},
         }) {
        UnifiedConfig config;
        change(config);
        try {
            config.validate();
            // Without this line a validate() that returned normally would skip the catch block and
            // the case would pass unnoticed.
            ADD_FAILURE() << field;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            EXPECT_NE(error.message().find(field), std::string::npos) << error.message();
        }
    }
}

TEST(UnifiedFeatureProviders, LookUpByNameShape) {
    // One-element arrays with different numbers: the constructor arguments share one type, so the
    // compiler cannot catch two swapped inputs, but a wrong number here does.
    const auto value = [](double number) {
        auto array = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::float32);
        array->setValue(0, number);
        return MLFeatureValue(array);
    };
    const auto read = [](const platform::coreml::MLFeatureProvider& provider, const std::string& name) {
        return provider.featureValue(name)->multiArrayValue()->value(0);
    };
    const UnifiedEncoderFeatureProvider encoder(value(1), value(2));
    EXPECT_EQ(read(encoder, "mel"), 1);
    EXPECT_EQ(read(encoder, "mel_length"), 2);
    const UnifiedDecoderFeatureProvider decoder(value(1), value(2), value(3), value(4));
    EXPECT_EQ(read(decoder, "h_in"), 1);
    EXPECT_EQ(read(decoder, "c_in"), 2);
    EXPECT_EQ(read(decoder, "targets"), 3);
    EXPECT_EQ(read(decoder, "target_length"), 4);
    const UnifiedJointDecisionFeatureProvider joint(value(1), value(2));
    EXPECT_EQ(read(joint, "encoder_step"), 1);
    EXPECT_EQ(read(joint, "decoder_step"), 2);
    // The listed order is the network's own and differs from the constructor's, which takes the
    // two states first.
    EXPECT_EQ(decoder.featureNames(), (std::vector<std::string>{"targets", "target_length", "h_in", "c_in"}));
}

TEST(UnifiedMelExtractor, NormalisesTheValidFramesAndZeroesTheRest) {
    UnifiedMelExtractor extractor(128, 12800);
    // One frame per 160 samples and one more: 12800 / 160 + 1 = 81.
    EXPECT_EQ(extractor.totalFrames(), 81);
    std::vector<float> window(12800, 0.0f);
    // Only the first half of the window gets a signal, so the largest validCount below covers all
    // of it and the frames after it have to be zero.
    for (std::size_t i = 0; i < 6400; ++i)
        window[i] = 0.2f * static_cast<float>(std::sin(0.01 * static_cast<double>(i * i % 997)));
    struct Case {
        std::int64_t validCount;
        std::int64_t length;
        bool allZero;
    };
    // The length is validCount / 160 rounded down, so 159 samples give no frame and 160 give one.
    // That single frame is still all zero: it equals its own mean, and normalising subtracts the
    // mean.
    for (const auto& [validCount, length, allZero] :
         {Case{0, 0, true}, Case{159, 0, true}, Case{160, 1, true}, Case{6400, 40, false}}) {
        SCOPED_TRACE(validCount);
        const auto features = extractor.features(window, validCount);
        // The shape stays at the full 81 frames however little of the window is valid; only the
        // length tells the encoder where the audio ends.
        EXPECT_EQ(features.mel->shape(), (MLMultiArray::Shape{1, 128, 81}));
        EXPECT_EQ(features.length->value(0), static_cast<double>(length));
        bool zero = true, tailZero = true;
        for (std::int64_t m = 0; m < 128; ++m) {
            for (std::int64_t t = 0; t < 81; ++t) {
                const auto x = features.mel->value({0, m, t});
                zero = zero && x == 0;
                if (t >= length) tailZero = tailZero && x == 0;
            }
        }
        EXPECT_EQ(zero, allZero);
        EXPECT_TRUE(tailZero);
    }
}

// A decoder over the fake prediction network and joint of a written folder.
class UnifiedDecoderTest : public ::testing::Test {
protected:
    std::unique_ptr<UnifiedRnntDecoder> decoder(const unified::UnifiedBundleSpec& spec = {}) {
        // Every decoder gets a numbered folder of its own, so one test can build several from
        // different specs without overwriting a bundle.
        const auto root = folder.path() / std::to_string(++folders_);
        unified::writeUnifiedBundle(root, spec);
        auto prediction = platform::coreml::MLModel::load(root / "parakeet_unified_decoder.mlmodelc");
        auto joint = platform::coreml::MLModel::load(root / "parakeet_unified_joint_decision_single_step.mlmodelc");
        return std::make_unique<UnifiedRnntDecoder>(prediction, joint, spec.config);
    }
    // Encoder frames [1, 8, T] of scripted tokens (none: silence).
    static std::shared_ptr<MLMultiArray> encoded(const std::vector<std::optional<int>>& tokens) {
        const auto frames = static_cast<std::int64_t>(tokens.size());
        auto array = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 8, frames}, MLMultiArrayDataType::float32);
        auto* data = static_cast<float*>(array->dataPointer());
        for (std::int64_t t = 0; t < frames; ++t) {
            // Left empty for a silent frame, which the fake joint answers with blank.
            std::optional<testsupport::eou::FrameCode> code;
            if (tokens[static_cast<std::size_t>(t)]) code = testsupport::eou::FrameCode{*tokens[t], std::nullopt};
            // Time is the innermost dimension, so the 8 values of one frame lie `frames` apart:
            // channel i of frame t is at i * frames + t.
            testsupport::nemotron::writeFrameVector([&](std::int64_t i) -> float& { return data[i * frames + t]; }, 8,
                                                    code, t);
        }
        return array;
    }

    testsupport::TempDir folder;
    unified::UnifiedFakeKinds kinds;

private:
    int folders_ = 0;
};

TEST_F(UnifiedDecoderTest, BlankFramesLeaveTheStateAlone) {
    auto rnnt = decoder();
    const auto h = rnnt->hState();
    const auto c = rnnt->cState();
    EXPECT_TRUE(rnnt->decode(*encoded({std::nullopt, std::nullopt, std::nullopt}), 0, 3, 40).empty());
    // 1024 is what lastToken() holds as long as no token has been emitted.
    EXPECT_EQ(rnnt->lastToken(), 1024);
    EXPECT_EQ(rnnt->hState(), h);
    EXPECT_EQ(rnnt->cState(), c);
    EXPECT_EQ(kinds.log().decoderRuns(), 1); // once for the starting prediction, never on blanks

    // An empty range still runs the prediction network once.
    EXPECT_TRUE(rnnt->decode(*encoded({3}), 1, 1, 0).empty());
    EXPECT_EQ(kinds.log().decoderRuns(), 2);
}

TEST_F(UnifiedDecoderTest, EmitsAtGlobalFramesAndKeepsTheInputStateOfTheLastToken) {
    auto rnnt = decoder();
    // The last argument is the global number of frame 0, so the token on frame 2 is reported at
    // 100 + 2 = 102.
    const auto emissions = rnnt->decode(*encoded({5, std::nullopt, 9}), 0, 3, 100);
    EXPECT_EQ(emissions, (std::vector<UnifiedRnntDecoder::Emission>{{5, 100, 0.5f}, {9, 102, 0.5f}}));
    // The next decode() begins by running the prediction network on this token again. It therefore
    // needs the state from before the token; with the state after it, 9 would be counted twice.
    EXPECT_EQ(rnnt->lastToken(), 9);
    // The stored state is the one token 9 was fed with: the state after token 5.
    EXPECT_EQ(rnnt->hState()->value(0), 5);

    unified::UnifiedBundleSpec spec;
    // This joint never answers blank, so only the limit of symbols per frame can move the decoder
    // on to the next frame.
    spec.alwaysToken = 7;
    spec.tokenProb = false;
    auto endless = decoder(spec);
    const auto ten = endless->decode(*encoded({1, 2}), 0, 2, 10);
    // Two frames at the limit of 10 symbols each. Below, i / 10 gives the frame, and without a
    // probability output the confidence is 0.
    ASSERT_EQ(ten.size(), 20u);
    for (std::size_t i = 0; i < ten.size(); ++i)
        EXPECT_EQ(ten[i], (UnifiedRnntDecoder::Emission{7, static_cast<std::int64_t>(10 + i / 10), 0.0f})) << i;
}

TEST_F(UnifiedDecoderTest, AFailureLeavesTheStateAsItWas) {
    unified::UnifiedBundleSpec spec;
    // The first decode uses up calls 1 and 2, so the failing third call falls inside the second
    // decode.
    spec.failOnCall = 3;
    auto rnnt = decoder(spec);
    EXPECT_EQ(rnnt->decode(*encoded({4}), 0, 1, 0).size(), 1u); // calls 1 and 2
    const auto h = rnnt->hState();
    EXPECT_THROW(rnnt->decode(*encoded({6, 8}), 0, 2, 1), std::exception);
    // Token and state change only once a whole range has been decoded. Otherwise decoding the same
    // frames again after a failure would start from a half-advanced state.
    EXPECT_EQ(rnnt->lastToken(), 4);
    EXPECT_EQ(rnnt->hState(), h);

    unified::UnifiedBundleSpec noToken;
    noToken.tokenId = false;
    try {
        decoder(noToken)->decode(*encoded({4}), 0, 1, 0);
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Unified joint decision missing token_id");
    }
}

TEST(UnifiedStreamingWindower, PlansWindowsOfAtMostTheWindowLength) {
    constexpr std::int64_t frame = 1280;
    UnifiedStreamingWindower small(*unifiedConfig(Variant::parakeetUnified640ms)); // 70 / 7 / 1
    // The first window needs chunk and right context, 7 + 1 = 8 frames, and one missing sample
    // holds it back.
    EXPECT_EQ(small.nextWindow(8 * frame - 1, false), std::nullopt);
    EXPECT_EQ(small.nextWindow(8 * frame, false), (UnifiedStreamingWindower::Plan{0, 8 * frame, 0, 1}));
    // Each later window needs one more chunk: 8 + 7 = 15 frames.
    EXPECT_EQ(small.nextWindow(15 * frame - 1, false), std::nullopt);
    EXPECT_EQ(small.nextWindow(15 * frame, false)->endSample, 15 * frame);

    UnifiedStreamingWindower large(*unifiedConfig(Variant::parakeetUnified2080ms)); // 70 / 13 / 13
    std::vector<std::int64_t> ends, starts;
    // Every call plans one window and moves on by one chunk, so with much audio waiting the caller
    // has to ask until nothing comes back.
    while (const auto plan = large.nextWindow(200 * frame, false)) {
        ends.push_back(plan->endSample / frame);
        starts.push_back(plan->startFrame);
    }
    EXPECT_EQ(std::vector<std::int64_t>(ends.begin(), ends.begin() + 3), (std::vector<std::int64_t>{26, 39, 52}));
    // Until the stream is longer than a window, the window only grows: at 39 of 96 frames it still
    // starts at 0.
    EXPECT_EQ(starts[1], 0);
    // 104 = 26 + 6 * 13 is the first end beyond 96 frames, so this window slides and starts at 104
    // - 96 = 8.
    const auto at104 = std::find(ends.begin(), ends.end(), 104) - ends.begin();
    EXPECT_EQ(starts[static_cast<std::size_t>(at104)], 8);

    // Once the stream has ended: one last window over what was planned, without right context.
    UnifiedStreamingWindower ended(*unifiedConfig(Variant::parakeetUnified2080ms));
    // This plan kept its last 13 frames back as right context; the final plan covers the same
    // samples so that those frames get decoded too.
    ASSERT_TRUE(ended.nextWindow(26 * frame, false));
    EXPECT_EQ(ended.nextWindow(26 * frame, true), (UnifiedStreamingWindower::Plan{0, 26 * frame, 0, 0}));
    EXPECT_TRUE(ended.finalFlushEmitted());
    // After the final window the plan is closed, even if more audio arrives.
    EXPECT_EQ(ended.nextWindow(30 * frame, true), std::nullopt);

    UnifiedStreamingWindower empty(*unifiedConfig(Variant::parakeetUnified2080ms));
    EXPECT_EQ(empty.nextWindow(0, true), std::nullopt);
    // With no audio there is nothing to flush, so the flag stays unset.
    EXPECT_FALSE(empty.finalFlushEmitted());

    // An end off the frame grid: the start is rounded up onto it.
    UnifiedStreamingWindower offGrid(*unifiedConfig(Variant::parakeetUnified320ms)); // window 74 frames
    std::optional<UnifiedStreamingWindower::Plan> last;
    int windows = 0;
    // Although the stream has ended, the regular windows are planned first. They end at frames 4,
    // 6, ... 100, which makes 49, and the final one is the 50th.
    while (const auto plan = offGrid.nextWindow(100 * frame + 7, true)) {
        EXPECT_EQ(plan->startSample % frame, 0);
        last = plan;
        ++windows;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(windows, 50); // 4 frames, then 2 at a time, the last window over the final 7 samples
    EXPECT_EQ(last->endSample, 100 * frame + 7);
    // 100 frames and 7 samples less the 74-frame window is 26 frames and 7 samples. Rounding that
    // down would make the window longer than the encoder's input, so the start goes up to 27.
    EXPECT_EQ(last->startSample, 27 * frame);
    EXPECT_EQ(last->rightContextFrames, 0);
}

// The hub serves the unified repository, whose folder every unified variant shares.
class UnifiedDownloadTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        spec.config = unified::smallConfig(2, 2);
        unified::writeUnifiedBundle(repo.path(), spec);
        serveRepository(Repo::parakeetUnified, repo.path());
        options.modelsRoot = local.path();
        // The shared folder holds a file the hub does not serve before any load runs, so a
        // download that cleared the folder would show.
        platform::files::createDirectories(shared());
        platform::files::writeAtomically(shared() / "other-variant.bin", std::string_view("kept"));
    }
    std::filesystem::path shared() const { return local.path() / folderName(Repo::parakeetUnified); }
    // Loads each engine through the hub with `config`.
    std::vector<std::function<void()>> loads(const UnifiedConfig& config) const {
        // Both engines are wrapped in the same call shape, and each call builds a new engine, so
        // no models carry over from an earlier load.
        return {[this, config] {
                    StreamingUnifiedAsrManager engine(nullptr, config, UnifiedEncoderPrecision::int8);
                    engine.loadModels(options);
                    EXPECT_NE(engine.models(), nullptr);
                },
                [this, config] {
                    UnifiedAsrManager engine(nullptr, config, UnifiedEncoderPrecision::int8);
                    engine.loadModels(options);
                    EXPECT_NE(engine.models(), nullptr);
                }};
    }

    unified::UnifiedBundleSpec spec;
    unified::UnifiedFakeKinds kinds;
    StreamingModelLoadOptions options;
};

TEST_F(UnifiedDownloadTest, AnUnusableConfigurationIsRefusedBeforeTheHubTouchesTheSharedFolder) {
    auto broken = spec.config;
    broken.maxSymbolsPerFrame = 0;
    for (const auto& load : loads(broken)) {
        try {
            load();
            ADD_FAILURE();
        } catch (const ASRError& error) {
            EXPECT_NE(error.message().find("maxSymbolsPerFrame"), std::string::npos) << error.message();
        }
    }
    // Validation has to come first: no request went out, the file in the shared folder is
    // untouched, and the log does not blame the hardware for a bad setting.
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(std::filesystem::exists(shared() / "other-variant.bin"));
    EXPECT_TRUE(log.messagesContaining("cannot run on this hardware").empty());

    // A usable one downloads into the shared folder and loads, leaving the other variant's files.
    for (const auto& load : loads(spec.config))
        load();
    // Requests were made, so the models came through the hub and not from files already on disk.
    EXPECT_FALSE(hub->requests().empty());
    EXPECT_TRUE(std::filesystem::exists(shared() / "other-variant.bin"));
}

} // namespace
} // namespace norvox
