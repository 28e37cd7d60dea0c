/*
 * Checks that ScriptedAudio, which the engine tests rely on, survives the real mel front end. It
 * builds one clip per chunk size from known codes, cuts windows at the engine's shift and decodes
 * each frame from the window that yields it. A silent frame must decode to no code.
 */
#include "tests/support/EouScriptedAudio.hpp"
#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <random>

namespace testsupport::eou {
namespace {

using norvox::StreamingChunkSize;

// Every frame of a clip decodes to its code from the engine's mel front end, in every window
// that reads it, for the extreme ids, random ids and every code position alone.
TEST(EouScriptedAudioTest, CodesSurviveTheMelFrontEnd) {
    for (const auto size : norvox::allStreamingChunkSizes) {
        SCOPED_TRACE(norvox::durationMs(size));
        std::vector<std::optional<FrameCode>> codes{FrameCode{0, std::nullopt}, FrameCode{2046, 2046},
                                                    FrameCode{eouToken, std::nullopt}, std::nullopt,
                                                    FrameCode{blankToken, 0}};
        // Sets one bit of the first token and all lower bits of the mirrored position in the
        // second: bit 0 gives 1 and 1023, bit 10 gives 1024 and 0.
        for (int bit = 0; bit < 11; ++bit)
            codes.push_back(FrameCode{1 << bit, (1 << (10 - bit)) - 1});
        std::mt19937 random(7);
        for (int i = 0; i < 40; ++i) {
            // The fixed seed repeats the same codes on every run. The modulus keeps ids at 2046 or
            // below, as 2047 is rejected.
            const int token = static_cast<int>(random() % 2047);
            codes.push_back(i % 3 ? FrameCode{token, static_cast<int>(random() % 2047)}
                                  : FrameCode{token, std::nullopt});
        }
        ScriptedAudio clip(size);
        for (const auto& code : codes) {
            if (code) {
                clip.token(code->token, code->secondToken);
            } else {
                clip.silence();
            }
        }
        auto samples = clip.samples();
        // The last window can run past the clip. At ms160 frame 55 is in window 27, which ends at
        // 34560 + 2560 = 37120, while the 56 frames end at 35840; subspan needs those samples to
        // exist.
        samples.resize(samples.size() + static_cast<std::size_t>(norvox::chunkSamples(size)), 0.0f);

        norvox::AudioMelSpectrogram mel;
        const int window = norvox::chunkSamples(size);
        const int perWindow = norvox::validOutputLen(size);
        const int melPerFrame = clip.frameSamples() / 160;
        for (std::size_t frame = 0; frame < codes.size(); ++frame) {
            const auto w = static_cast<int>(frame) / perWindow;
            const auto local = static_cast<int>(frame) % perWindow;
            const auto features =
                mel.computeFlat(std::span<const float>(samples).subspan(
                                    static_cast<std::size_t>(w) * static_cast<std::size_t>(norvox::shiftSamples(size)),
                                    static_cast<std::size_t>(window)),
                                0.0f);
            // Samples the middle of the frame, away from its neighbours: at ms160, local frame 1
            // gives 1 * 4 + 2 = 6.
            const auto melFrame = local * melPerFrame + melPerFrame / 2;
            const auto decoded = decodeMelFrame([&](int band) {
                return features.mel[static_cast<std::size_t>(band) * static_cast<std::size_t>(features.numFrames) +
                                    static_cast<std::size_t>(melFrame)];
            });
            EXPECT_EQ(decoded, codes[frame]) << "frame " << frame;
        }
    }
    EXPECT_THROW(ScriptedAudio(StreamingChunkSize::ms160).token(2047), std::invalid_argument);
}

} // namespace
} // namespace testsupport::eou
