/*
 * Pins down the mel spectrogram computed from the reference recording: frame count, value of
 * silence, window shape, filterbank layout, edge padding and rejected settings. The output is
 * flat, with all frames of one band stored together, so a value sits at band × frames + frame.
 * Apart from the settings test, the extractors use the default settings, and the expected numbers
 * follow from those.
 */
#include "Norvox/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

using norvox::StyleTTS2MelExtractor;

namespace {

// The floor of 0.00001 keeps the logarithm finite, and the result is normalized with mean -4 and
// deviation 4: (-11.513 + 4) / 4 is about -1.878.
const float silenceValue = (std::log(0.00001f) + 4.0f) / 4.0f;

} // namespace

TEST(StyleTTS2MelExtractorTest, FramesFollowTheHopAndSilenceGivesTheFloorEverywhere) {
    const StyleTTS2MelExtractor extractor;
    // The count is samples / 300 rounded down, plus one. So 299 samples give 1 frame, 300 give 2,
    // 24000 give 81, and empty audio still gives 1.
    const std::vector<std::pair<std::size_t, std::int64_t>> cases{{0, 1}, {1, 1}, {299, 1}, {300, 2}, {24000, 81}};
    for (const auto& [samples, frames] : cases) {
        const auto mel = extractor.compute(std::vector<float>(samples, 0.0f));
        EXPECT_EQ(mel.frames, frames) << samples;
        ASSERT_EQ(mel.mel.size(), static_cast<std::size_t>(80 * frames));
        for (const float value : mel.mel)
            ASSERT_NEAR(value, silenceValue, 1e-5) << samples;
    }
    EXPECT_NEAR(silenceValue, -1.878, 1e-3);
}

TEST(StyleTTS2MelExtractorTest, WindowAndFilterbankHaveTheirFixedLayout) {
    const StyleTTS2MelExtractor extractor;
    const auto& window = extractor.window();
    ASSERT_EQ(window.size(), 2048u);
    // A window of 1200 samples is centred in 2048, leaving 424 zeros on each side. The window's
    // own first sample is also 0, which makes 425 on the left, and its peak lands at 424 + 600 =
    // 1024.
    EXPECT_TRUE(std::all_of(window.begin(), window.begin() + 425, [](float w) { return w == 0.0f; }));
    EXPECT_TRUE(std::all_of(window.end() - 424, window.end(), [](float w) { return w == 0.0f; }));
    EXPECT_FLOAT_EQ(window[1024], 1.0f);
    EXPECT_GT(window[425], 0.0f);

    const auto& bank = extractor.melFilterbank();
    // A real transform of 2048 samples has 2048 / 2 + 1 = 1025 distinct bins. The bank stores 80
    // rows of that length, one after the other.
    const auto bins = extractor.nFreqBins();
    ASSERT_EQ(bins, 1025);
    ASSERT_EQ(bank.size(), static_cast<std::size_t>(80 * bins));
    for (std::int64_t k = 0; k < 80; ++k) {
        // The lowest and highest bins carry no weight in any band.
        EXPECT_EQ(bank[static_cast<std::size_t>(k * bins)], 0.0f) << k;
        EXPECT_EQ(bank[static_cast<std::size_t>(k * bins + 1024)], 0.0f) << k;
        const auto band = std::span(bank).subspan(static_cast<std::size_t>(k * bins), static_cast<std::size_t>(bins));
        // A band without weight would report the silence floor whatever the audio, so each row
        // must hold something above 0.
        EXPECT_GT(*std::max_element(band.begin(), band.end()), 0.0f) << k;
        EXPECT_LE(*std::max_element(band.begin(), band.end()), 1.0f) << k;
    }
}

TEST(StyleTTS2MelExtractorTest, AToneLightsTheBandOfItsFilterbankFrequency) {
    // 3000 Hz at 24 kHz sits in bin 256, which the 16 kHz filterbank reads as 2000 Hz: band 42
    // or 43 of 80 (mel 1521 of 2840).
    std::vector<float> audio(24000);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 3000.0f * static_cast<float>(i) / 24000.0f);
    const StyleTTS2MelExtractor extractor;
    const auto mel = extractor.compute(audio);
    // The middle frame lies far from both ends, so the mirrored padding does not affect it.
    const std::int64_t middle = mel.frames / 2;
    std::int64_t loudest = 0;
    for (std::int64_t k = 1; k < 80; ++k)
        if (mel.mel[static_cast<std::size_t>(k * mel.frames + middle)] >
            mel.mel[static_cast<std::size_t>(loudest * mel.frames + middle)])
            loudest = k;
    // With 80 bands spread evenly over 2840 mel, the centres are about 35 apart. Mel 1521 falls
    // between the centres of bands 42 (about 1508) and 43 (about 1543), so either may win.
    EXPECT_TRUE(loudest == 42 || loudest == 43) << loudest;
}

TEST(StyleTTS2MelExtractorTest, ReflectPaddingMirrorsWithoutRepeatingTheEdge) {
    const std::vector<float> x{1, 2, 3, 4};
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(x, 2), (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(x, 0), x);
    // Empty input has no sample to mirror and gives only the padding, 2 + 2 zeros.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({}, 2), std::vector<float>(4, 0.0f));
    // Shorter than the pad: indices clamp to the first and last sample.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(std::vector<float>{5}, 2), std::vector<float>(5, 5.0f));
    // On the left, positions -3 and -2 mirror to 3 and 2, past the end, and clamp to the last
    // sample, 2. On the right the mirrored positions fall to 0 and below and clamp to the first,
    // 1.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(std::vector<float>{1, 2}, 3),
              (std::vector<float>{2, 2, 2, 1, 2, 1, 1, 1}));
}

TEST(StyleTTS2MelExtractorTest, ImpossibleSettingsAreRefused) {
    // The window must fit inside the transform, the hop and the deviation are used as divisors,
    // and a floor that is not a number would spread into the output.
    EXPECT_THROW(StyleTTS2MelExtractor({.nFFT = 1024, .winLength = 1200}), std::invalid_argument);
    EXPECT_THROW(StyleTTS2MelExtractor({.hopLength = 0}), std::invalid_argument);
    EXPECT_THROW(StyleTTS2MelExtractor({.std = 0.0f}), std::invalid_argument);
    EXPECT_THROW(StyleTTS2MelExtractor({.logEpsilon = NAN}), std::invalid_argument);
}
