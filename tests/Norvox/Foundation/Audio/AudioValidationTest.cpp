/*
 * Covers the checks made on recorded audio and embeddings, and the filters applied to synthesised
 * speech. Validation gathers its complaints in a fixed order instead of stopping at the first. The
 * filters change the vector in place, so tests copy the input wherever they need the original, and
 * the last test compares the combined chain with the single filters run by hand in the same order.
 */
#include "Norvox/Foundation/Audio/AudioValidation.hpp"
#include "Norvox/Foundation/Audio/AudioPostProcessor.hpp"

#include "tests/support/AudioFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace norvox;
namespace Post = norvox::AudioPostProcessor;

TEST(AudioValidationTest, AudioMustBeLongAndLoudEnough) {
    using Issues = std::vector<std::string>;
    const std::string tooShort = "Audio too short (minimum 1 second)", noData = "No audio data",
                      quiet = "Audio too quiet or silent";
    struct Case {
        std::vector<float> samples;
        bool valid;
        Issues issues;
    };
    // One second is 16,000 samples, and exactly that many pass. Short and quiet are judged
    // separately, so eight thousand zeros report both, and empty input adds the missing data
    // between them.
    const Case cases[] = {
        {std::vector<float>(16000, 0.5f), true, {}},
        {std::vector<float>(15999, 0.5f), false, {tooShort}},
        {{}, false, {tooShort, noData, quiet}},
        {std::vector<float>(32000, 0.005f), false, {quiet}},
        {std::vector<float>(8000, 0.0f), false, {tooShort, quiet}},
    };
    const AudioValidation validation;
    for (const auto& c : cases) {
        const auto result = validation.validateAudio(c.samples);
        EXPECT_EQ(result.isValid, c.valid) << c.samples.size();
        EXPECT_EQ(result.issues, c.issues) << c.samples.size();
        EXPECT_FLOAT_EQ(result.durationSeconds, c.samples.size() / 16000.0f);
    }
    // 15,999 / 16,000 must stay below 1 in single precision and not round up to the minimum.
    EXPECT_LT(validation.validateAudio(std::vector<float>(15999, 0.5f)).durationSeconds, 1.0f);
}

TEST(AudioValidationTest, EmbeddingsNeedFiniteValuesAndSomeLength) {
    const AudioValidation validation;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The first two pairs have lengths of about 0.071 and 0.141, on either side of the limit.
    // Infinity would pass a length check alone, and NaN makes comparisons false, so finiteness
    // needs its own check.
    const std::pair<std::vector<float>, bool> cases[] = {
        {{0.05f, 0.05f}, false}, {{0.1f, 0.1f}, true}, {{}, false}, {{1.0f, inf}, false}, {{nan, 1.0f}, false}};
    for (const auto& [embedding, valid] : cases)
        EXPECT_EQ(validation.validateEmbedding(embedding), valid);
}

TEST(AudioPostProcessorTest, RumbleRemovalBlocksDirectCurrent) {
    std::vector<float> constant(100, 0.3f);
    Post::removeRumble(constant, 24000, 80);
    // The first sample passes through, yet the next output is exactly 0. A filter that took 0.3 as
    // its previous output would fade out gradually instead.
    EXPECT_EQ(constant[0], 0.3f);
    for (std::size_t i = 1; i < constant.size(); ++i)
        ASSERT_EQ(constant[i], 0.0f);

    // One sample gives the filters no history to work with, so it stays as it is.
    std::vector<float> one{0.7f};
    Post::removeRumble(one, 24000, 80);
    Post::smoothHighFrequencies(one, 24000, 80);
    EXPECT_EQ(one[0], 0.7f);

    // A 1 kHz tone passes the 80 Hz high-pass nearly unchanged; a 20 Hz one is cut.
    auto passed = testsupport::audio::sine(1000, 24000, 24000);
    auto cut = testsupport::audio::sine(20, 24000, 24000);
    Post::removeRumble(passed, 24000, 80);
    Post::removeRumble(cut, 24000, 80);
    // Measures the second half, after the filter has settled. Even a first-order high-pass at 80
    // Hz would cut a 20 Hz tone of 0.5 to about 0.12.
    auto peak = [](const std::vector<float>& x) {
        float p = 0;
        for (std::size_t i = x.size() / 2; i < x.size(); ++i)
            p = std::max(p, std::abs(x[i]));
        return p;
    };
    EXPECT_NEAR(peak(passed), 0.5f, 0.01f);
    EXPECT_LT(peak(cut), 0.15f);
}

TEST(AudioPostProcessorTest, ShelfAndLowPassShapeTheHighBand) {
    auto tone = testsupport::audio::sine(3000, 24000, 2400);
    auto untouched = tone;
    // A shelf of 0 dB has unit gain, leaving just rounding error.
    Post::deEss(untouched, 24000, 6000, 0);
    for (std::size_t i = 0; i < tone.size(); ++i)
        ASSERT_NEAR(untouched[i], tone[i], 1e-5f);

    auto hiss = testsupport::audio::sine(10000, 24000, 2400);
    auto shelved = hiss;
    Post::deEss(shelved, 24000, 6000, -12);
    auto smoothed = hiss;
    Post::smoothHighFrequencies(smoothed, 24000, 2000);
    auto rms = [](const std::vector<float>& x) {
        double sum = 0;
        for (std::size_t i = x.size() / 2; i < x.size(); ++i)
            sum += double{x[i]} * x[i];
        return std::sqrt(sum / (x.size() / 2));
    };
    // 10 kHz lies well above the 6 kHz corner, so nearly the full cut applies: -12 dB is a factor
    // of about 0.251.
    EXPECT_NEAR(rms(shelved) / rms(hiss), std::pow(10.0, -12.0 / 20), 0.05);
    EXPECT_LT(rms(smoothed), 0.5 * rms(hiss));

    // Two samples are too few for the shelf and come back unchanged.
    std::vector<float> two{1, 2};
    Post::deEss(two, 24000, 6000, -6);
    EXPECT_EQ(two, (std::vector<float>{1, 2}));
}

TEST(AudioPostProcessorTest, TheChainAppliesOnlyWhatIsAskedFor) {
    const auto voice = testsupport::audio::sine(9000, 24000, 4800);
    auto rumbleOnly = voice;
    Post::removeRumble(rumbleOnly, 24000, 80);
    // The shelf is applied for negative amounts. Zero, a boost and NaN skip it, but rumble removal
    // still runs.
    for (float amount : {0.0f, 3.0f, std::numeric_limits<float>::quiet_NaN()}) {
        auto chain = voice;
        Post::applyTtsPostProcessing(chain, 24000, amount, false);
        EXPECT_EQ(chain, rumbleOnly) << amount;
    }
    // Exact equality ties the chain to these corner values and to this order: rumble, shelf, then
    // low-pass.
    auto full = rumbleOnly;
    Post::deEss(full, 24000, 6000, -6);
    Post::smoothHighFrequencies(full, 24000, 10000);
    auto chain = voice;
    Post::applyTtsPostProcessing(chain, 24000, -6, true);
    EXPECT_EQ(chain, full);
}
