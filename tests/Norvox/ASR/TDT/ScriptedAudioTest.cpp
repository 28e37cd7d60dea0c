/*
 * Checks the scripted audio that the fake speech models read: a token or silence is written into
 * the samples of a 1280-sample frame and has to come back unchanged. The first test encodes and
 * decodes single frames directly. The second runs a whole clip through the fake preprocessor,
 * hands its output straight to the fake encoder, and reads the script back from the encoder's
 * frames.
 */
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TdtScriptedAudio.hpp"

#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace testsupport::tdt {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

TEST(ScriptedAudioTest, HopsRoundTripEveryField) {
    // The last code pairs an empty optional with one that holds 0, so the encoding must keep those
    // two apart.
    const FrameCode codes[] = {
        {0, 0, 0.0f, std::nullopt, std::nullopt}, {8191, 4, 0.75f, 17, 8192}, {8192, 2, 1.0f, std::nullopt, 0}};
    for (const auto& code : codes) {
        float hops[hopsPerFrame];
        encodeHops(code, hops);
        EXPECT_EQ(decodeHops(hops), code) << code.token;
    }
    // Silence also has to differ from the first code above, whose numbers are all zero: that code
    // decodes to a value, while all-zero hops decode to nothing.
    const float silent[hopsPerFrame] = {};
    EXPECT_FALSE(decodeHops(silent).has_value());
}

// The script survives the fake preprocessor and encoder, in both layouts, including frames
// that a shortened audio_length cuts off.
TEST(ScriptedAudioTest, EncoderFramesCarryTheScript) {
    registerTdtFakeKinds();
    for (const bool timeMajor : {false, true}) {
        TempDir dir;
        TdtBundleSpec spec;
        spec.encoderTimeMajor = timeMajor;
        writeTdtBundle(dir.path(), spec);
        const auto preprocessor = MLModel::load(dir / "Preprocessor.mlmodelc");
        const auto encoder = MLModel::load(dir / "Encoder.mlmodelc");

        const auto clip = ScriptedAudio().token(7).silence().token(9, 2, 0.5f).token(11).samples();
        auto audio = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 240000}, MLMultiArrayDataType::float32);
        std::copy(clip.begin(), clip.end(), static_cast<float*>(audio->dataPointer()));
        auto length = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
        // Three frames, 3840 samples, are declared valid. Token 11 comes after them, so encoder
        // frame 3 must read -1 even though the buffer holds its samples.
        length->setValue(0, 3 * 1280);
        const auto mel = preprocessor->prediction(MLDictionaryFeatureProvider(
            {{"audio_signal", MLFeatureValue(audio)}, {"audio_length", MLFeatureValue(length)}}));
        const auto frames = encoder->prediction(*mel);
        const auto output = frames->featureValue("encoder")->multiArrayValue();
        // The shape follows the whole buffer, 240000 / 1280 = 187.5 rounded up to 188 frames, and
        // not the declared length.
        EXPECT_EQ(output->shape(),
                  timeMajor ? (MLMultiArray::Shape{1, 188, 1024}) : (MLMultiArray::Shape{1, 1024, 188}));
        EXPECT_EQ(frames->featureValue("encoder_length")->multiArrayValue()->value(0), 4); // ⌈(3840/160 + 1) / 8⌉
        const auto element = [&](std::int64_t frame, std::int64_t hidden) {
            return timeMajor ? output->value({0, frame, hidden}) : output->value({0, hidden, frame});
        };
        const double expectedTokens[] = {7, -1, 9, -1};
        for (int frame = 0; frame < 4; ++frame) {
            EXPECT_EQ(element(frame, 1), expectedTokens[frame]) << frame;
            EXPECT_EQ(element(frame, 1023), expectedTokens[frame]) << frame;
            EXPECT_EQ(element(frame, 6), frame);
        }
        EXPECT_EQ(element(2, 2), 2);
        EXPECT_FLOAT_EQ(static_cast<float>(element(2, 3)), 0.5f);
    }
}

} // namespace
} // namespace testsupport::tdt
