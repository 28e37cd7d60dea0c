/*
 * Checks voice cloning from audio samples to a stored voice file, using fake encoder models
 * written to a temporary home. Samples go through cloneVoice, which runs the encoder, keeps as
 * many frames as the audio length allows and can reproject them. The resulting voice is compared
 * with the fake's known values or sent through saveVoice and loadVoice. Recorded encoder calls
 * show whether a bad input was refused before the model ran.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/PosixFileSystem.hpp"
#include "tests/Norvox/TTS/PocketTTS/PocketTtsFailureText.hpp"
#include "tests/support/DiskFaults.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/PocketTtsFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cloner = norvox::PocketTtsVoiceCloner;
using platform::coreml::MLModel;
using pockettest::failureText;
using testsupport::pocket::encoderValue;

namespace {

class PocketTtsVoiceCloning : public ::testing::Test {
protected:
    std::shared_ptr<MLModel> encoder(std::int64_t frames, const std::string& type = "float32", bool padded = false,
                                     std::int64_t width = 1024) {
        // The name spells out every option, so two different encoders made in one test do not
        // share a name.
        const std::string name = "enc_" + std::to_string(frames) + type + (padded ? "p" : "") + std::to_string(width);
        return MLModel::load(testsupport::pocket::writeMimiEncoder(home_.path(), name, frames, type, padded, width));
    }
    // Repeats 0.00 to 0.99 every 100 samples, so audio of a given length is the same in each test.
    static std::vector<float> ramp(std::size_t count) {
        std::vector<float> samples(count);
        for (std::size_t index = 0; index < count; ++index)
            samples[index] = static_cast<float>(index % 100) / 100.0F;
        return samples;
    }

    testsupport::TempHome home_;
    testsupport::pocket::PocketTtsFakeKinds kinds_;
    platform::files::PosixFileSystem files_;
    platform::CancellationToken token_;
};

} // namespace

TEST_F(PocketTtsVoiceCloning, FramesFollowTheAudioLengthUpToTheEncodersOwn) {
    const auto model = encoder(200);
    // One sample under the 24000 minimum. The message still reads 1.0s because 0.99996 is rounded
    // to one decimal.
    EXPECT_EQ(failureText([&] { cloner::cloneVoice(ramp(23999), *model, nullptr, token_); }),
              "Processing failed: Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
    // Must come before the successful clones below, which do call the encoder.
    EXPECT_TRUE(kinds_.callsOf("mimi_encoder").empty());

    // The prompt lengths fit one frame per 1920 samples, rounded up: 24000 / 1920 = 12.5, so 13.
    // An encoder that returns only 5 frames caps the result at 5.
    EXPECT_EQ(cloner::cloneVoice(ramp(24000), *model, nullptr, token_).promptLength, 13);
    EXPECT_EQ(cloner::cloneVoice(ramp(24000), *encoder(5), nullptr, token_).promptLength, 5);

    testsupport::LogCapture log;
    // Fifteen seconds is 360000 samples, of which the first 240000 are used: 240000 / 1920 = 125
    // frames, although the encoder offers 200.
    const auto samples = ramp(std::size_t{15} * 24000);
    const auto voice = cloner::cloneVoice(samples, *model, nullptr, token_);
    EXPECT_EQ(voice.promptLength, 125);
    EXPECT_FALSE(voice.cacheSnapshot);
    ASSERT_EQ(voice.audioPrompt.size(), std::size_t{125} * 1024);
    // Frames lie one after another, 1024 values each, so this is value 3 of the last frame kept.
    EXPECT_EQ(voice.audioPrompt[std::size_t{124} * 1024 + 3], encoderValue(124, 3));
    EXPECT_TRUE(log.contains("Encoding 240000 samples (15.0s) padded/truncated to 240000"));
    EXPECT_TRUE(log.contains("Encoded to 200 frames, using 125"));
    const auto audio = kinds_.callsOf("mimi_encoder").back().values.at("audio");
    // The last sample of the window must be the original one, which shows that the cut drops the
    // end of the recording and not its start.
    EXPECT_EQ(audio[239999], samples[239999]);
}

TEST_F(PocketTtsVoiceCloning, HalfPrecisionAndPaddedOutputsGiveTheSameVoice) {
    // Two seconds use 25 of the 40 frames. The comparison below is exact, so the encoder's values
    // have to come through half precision unchanged.
    const auto reference = cloner::cloneVoice(ramp(48000), *encoder(40), nullptr, token_);
    EXPECT_EQ(reference.promptLength, 25);
    for (const auto& [type, padded] :
         std::vector<std::pair<std::string, bool>>{{"float16", false}, {"float32", true}, {"float16", true}}) {
        EXPECT_EQ(cloner::cloneVoice(ramp(48000), *encoder(40, type, padded), nullptr, token_).audioPrompt,
                  reference.audioPrompt)
            << type << padded;
    }
}

TEST_F(PocketTtsVoiceCloning, ReprojectionIsTwoPlainProducts) {
    // Each matrix has 1024 rows of 32 values, 32768 in all, stored row by row.
    cloner::SpeakerProjection projection{std::vector<float>(32768), std::vector<float>(32768)};
    for (std::size_t index = 0; index < 32768; ++index) {
        // The patterns repeat every 5 and 7 entries, which share no factor with 32, so
        // neighbouring rows differ and swapped row and column indices would change the result.
        projection.encoderRecoverPinv[index] = static_cast<float>(static_cast<int>(index * 7 % 5) - 2);
        projection.targetProj[index] = static_cast<float>(static_cast<int>(index * 3 % 7) - 3) * 0.5F;
    }
    const auto voice = cloner::cloneVoice(ramp(24000), *encoder(2), &projection, token_);
    ASSERT_EQ(voice.promptLength, 2);
    for (std::int64_t frame = 0; frame < 2; ++frame) {
        // Recomputes the expected voice independently in double precision: 1024 values down to 32,
        // then back up to 1024, with no offset or scaling between. Only every 97th output is
        // compared, eleven per frame.
        std::vector<double> latent(32);
        for (int k = 0; k < 32; ++k)
            for (int d = 0; d < 1024; ++d)
                latent[k] += encoderValue(frame, d) * projection.encoderRecoverPinv[std::size_t(d) * 32 + k];
        for (int out = 0; out < 1024; out += 97) {
            double expected = 0;
            for (int k = 0; k < 32; ++k)
                expected += latent[k] * projection.targetProj[std::size_t(out) * 32 + k];
            EXPECT_NEAR(voice.audioPrompt[std::size_t(frame) * 1024 + out], expected, 1e-2) << frame << " " << out;
        }
    }
}

TEST_F(PocketTtsVoiceCloning, SizesAreCheckedBeforeAnyProduct) {
    // One float short in the first matrix is enough for refusal, and the encoder must not have run
    // by then.
    const cloner::SpeakerProjection wrong{std::vector<float>(32767), std::vector<float>(32768)};
    EXPECT_THAT(failureText([&] { cloner::cloneVoice(ramp(24000), *encoder(2), &wrong, token_); }),
                ::testing::HasSubstr("speaker projection"));
    EXPECT_TRUE(kinds_.callsOf("mimi_encoder").empty());
    EXPECT_THAT(
        failureText([&] { cloner::cloneVoice(ramp(24000), *encoder(2, "float32", false, 512), nullptr, token_); }),
        ::testing::HasSubstr("expected [1, E, 1024]"));
    EXPECT_THAT(failureText([&] { cloner::cloneVoice(home_.path() / "missing.wav", *encoder(2), nullptr, token_); }),
                ::testing::StartsWith("Processing failed: Failed to load audio file: "));
}

TEST_F(PocketTtsVoiceCloning, VoiceFilesHoldOneTo125Frames) {
    struct Case {
        std::size_t bytes;
        int frames;
        const char* error;
    };
    // A frame is 1024 floats of 4 bytes, so 4096 bytes. At 4097 the spare byte is too little for a
    // float and is ignored, but 4100 bytes make 1025 floats, which do not fill whole frames. Three
    // bytes hold no float at all and are refused as well.
    const std::vector<Case> table{
        {4096, 1, nullptr},
        {4097, 1, nullptr},
        {std::size_t{125} * 4096, 125, nullptr},
        {std::size_t{126} * 4096, 0, "Processing failed: Voice file too large: 126 frames (max 125)"},
        {4100, 0, "Processing failed: Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"},
        {3, 0, "Processing failed: Invalid voice file size: 3 bytes (not divisible by embedding dim 1024)"},
    };
    for (const auto& row : table) {
        const std::vector<std::uint8_t> bytes(row.bytes);
        if (row.error) {
            EXPECT_EQ(failureText([&] { cloner::voiceFromBytes(bytes, "v.bin"); }), row.error) << row.bytes;
        } else {
            EXPECT_EQ(cloner::voiceFromBytes(bytes, "v.bin").promptLength, row.frames) << row.bytes;
        }
    }
}

TEST_F(PocketTtsVoiceCloning, SavedVoicesLoadBackAndAFailedSaveKeepsTheOldFile) {
    // The audio would allow 16 frames, but the encoder gives 3, so the saved voice has 3.
    const auto voice = cloner::cloneVoice(ramp(30000), *encoder(3), nullptr, token_);
    const auto path = home_.path() / "voices" / "me.bin";
    std::filesystem::create_directories(path.parent_path());
    cloner::saveVoice(files_, voice, path);
    const auto loaded = cloner::loadVoice(files_, path);
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
    EXPECT_EQ(loaded.promptLength, voice.promptLength);

    // One frame against the stored three, so any part of it reaching the file would show in the
    // comparison.
    const norvox::PocketTtsVoiceData other{std::vector<float>(1024, 9.0F), 1, std::nullopt};
    for (const auto& fault : testsupport::diskFaults()) {
        platform::files::FaultInjectingFileSystem faulty;
        fault.arrange(faulty);
        EXPECT_ANY_THROW(cloner::saveVoice(faulty, other, path)) << fault.what;
        // Read through the healthy file system, so the check sees what is really on disk after the
        // fault.
        EXPECT_EQ(cloner::loadVoice(files_, path).audioPrompt, voice.audioPrompt) << fault.what;
    }
}
