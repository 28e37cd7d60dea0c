/*
 * Drives one synthesis pass over fake models and checks what comes out as well as what the models
 * were given. The fixture writes a fake repository, loads a store from it and hands that store to
 * the synthesizer; run() and failure() then feed it made-up token ids and a tone as the prompt.
 * The fakes record their calls until they are reset, so tests that index into the records reset
 * them first. The expected lengths follow from one estimate: prompt frames divided by prompt
 * tokens, times text tokens, divided by speed.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsSynthesizer.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LuxTtsFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

using norvox::LuxTtsError;
using norvox::LuxTtsSynthesizer;
using testsupport::failureOf;
namespace fakes = testsupport::luxtts;

namespace {

// A 24 kHz tone of `frames` mel frames (256 samples each) with the given RMS.
std::vector<float> prompt(std::size_t frames, double rms = 0.2) {
    std::vector<float> samples(frames * 256);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The peak of a sine is its RMS times the square root of 2, so an rms of 0.2 gives a peak
        // of about 0.283.
        samples[i] = static_cast<float>(rms * std::sqrt(2.0) *
                                        std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(i) / 24000.0));
    }
    return samples;
}

std::vector<std::int64_t> tokenIds(std::size_t count, std::int64_t id = 5) {
    return std::vector<std::int64_t>(count, id);
}

class LuxTtsSynthesizerTest : public ::testing::Test {
protected:
    // The body runs after the members are built: the store already knows the Models path, but the
    // files must be written there before loadIfNeeded() looks for them.
    LuxTtsSynthesizerTest() {
        fakes::writeRepository(home.path() / "Models" / "luxtts");
        store->loadIfNeeded();
    }
    norvox::LuxTtsSynthesisResult run(std::size_t promptTokens, std::size_t textTokens, const std::vector<float>& audio,
                                      float speed = 1.0F, std::uint64_t seed = 42) const {
        return synthesizer.synthesize(tokenIds(promptTokens), tokenIds(textTokens), audio, speed, seed);
    }
    std::string failure(std::size_t promptTokens, std::size_t textTokens, const std::vector<float>& audio,
                        float speed = 1.0F) const {
        return failureOf<LuxTtsError>([&] { run(promptTokens, textTokens, audio, speed); });
    }
    // The order of declaration matters: store takes its path from home, and synthesizer takes
    // store, so each has to follow what it uses.
    testsupport::TempHome home;
    fakes::LuxTtsFakes kinds;
    std::shared_ptr<norvox::LuxTtsModelStore> store = std::make_shared<norvox::LuxTtsModelStore>(
        norvox::ModelHub::standard(), home.path() / "Models", "gpu", std::nullopt);
    LuxTtsSynthesizer synthesizer{norvox::AppLogger("LuxTtsSynthesizer"), store};
};

} // namespace

TEST_F(LuxTtsSynthesizerTest, LengthEstimateChoosesTheBucketAndTheCut) {
    // 100 prompt frames over 10 tokens are 10 a token, so 30 text tokens give 300 generated frames
    // and 400 in total. At 512 output samples a frame the audio is one frame short of 300, hence
    // 299.
    const auto pass = run(10, 30, prompt(100));
    EXPECT_EQ(pass.promptFrames, 100);
    EXPECT_EQ(pass.generatedFrames, 300);
    EXPECT_EQ(pass.featuresLength, 400);
    EXPECT_EQ(pass.sampleRate, 48000);
    EXPECT_EQ(pass.samples.size(), 512U * 299U);
    EXPECT_EQ(kinds.calls().vocoderBuckets, (std::vector<std::int64_t>{555}));

    kinds.reset();
    // Speed 2 halves the 300 frames to 150, which now fit the smaller bucket of 282.
    EXPECT_EQ(run(10, 30, prompt(100), 2.0F).generatedFrames, 150);
    EXPECT_EQ(kinds.calls().vocoderBuckets, (std::vector<std::int64_t>{282}));

    // D = 282 fills nothing; D = 283 takes bucket 555 with 272 floor columns; D = 500 is cut to 255,488 samples.
    kinds.reset();
    run(100, 100, prompt(282));
    run(100, 100, prompt(283));
    EXPECT_EQ(kinds.calls().vocoderBuckets, (std::vector<std::int64_t>{282, 555}));
    EXPECT_EQ(kinds.calls().vocoderColumns, (std::vector<std::int64_t>{282, 283}));
    // 250 / 50 * 100 gives D = 500, and 512 * 499 = 255,488.
    EXPECT_EQ(run(50, 100, prompt(250)).samples.size(), 255'488U);

    // Four steps on the shifted grid, guided with 3.0, over F frames.
    const auto steps = kinds.calls().decoder;
    ASSERT_GE(steps.size(), 4U);
    const std::vector<float> grid{0.0F, 1.0F / 7.0F, 1.0F / 3.0F, 3.0F / 5.0F};
    // The reset above came before the D = 282 pass, so the first four records belong to it. The
    // grid's closing 1.0 is where the last step ends, and the decoder is not run there.
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(steps[k].t, grid[k]);
        EXPECT_EQ(steps[k].guidance, 3.0F);
        EXPECT_EQ(steps[k].frames, 564); // the D = 282 pass: F = 282 + 282
    }
}

// The inputs are chosen so that the message tells which check came first, and the encoder's empty
// record shows that no check waited for a model.
TEST_F(LuxTtsSynthesizerTest, ChecksRunInOrderBeforeAnyModel) {
    const auto audio = prompt(100);
    EXPECT_EQ(failure(0, 30, audio), "LuxTTS tokenizer failure: prompt produced no tokens");
    EXPECT_EQ(failure(10, 0, audio), "LuxTTS tokenizer failure: text produced no tokens");
    EXPECT_EQ(failure(10, 30, {}), "LuxTTS prompt audio invalid: no samples");
    EXPECT_EQ(failure(10, 30, audio, 0.0F), "LuxTTS prompt audio invalid: speed must be > 0 (got 0.0)");
    EXPECT_EQ(failure(10, 30, audio, -1.5F), "LuxTTS prompt audio invalid: speed must be > 0 (got -1.5)");
    // NaN compares false with everything, so a plain test for speed <= 0 would let it through.
    EXPECT_EQ(failure(10, 30, audio, std::nanf("")), "LuxTTS prompt audio invalid: speed must be > 0 (got nan)");
    EXPECT_EQ(failure(10, 30, std::vector<float>(1000, 0.0F)), "LuxTTS prompt audio invalid: prompt audio is silent");
    // 200 + 56 fills all 256 slots and leaves none for the pad. The last line of this test shows
    // the largest sum that fits, 255.
    EXPECT_EQ(failure(200, 56, audio),
              "LuxTTS input exceeds the fixed CoreML shape bucket: prompt + text tokens 256 + pad slot > 256");
    // 300 frames at half speed become 600. The total of 700 is still within 1024, so the vocoder
    // limit is the one reported.
    EXPECT_EQ(failure(10, 30, audio, 0.5F),
              "LuxTTS input exceeds the fixed CoreML shape bucket: generated frames 600 exceed the largest vocoder "
              "bucket (555)");
    // 100 / 4 * 37 = 925 generated frames, 1025 with the prompt. 925 is over the vocoder's 555
    // too, so the message shows that the total is checked first.
    EXPECT_EQ(failure(4, 37, audio),
              "LuxTTS input exceeds the fixed CoreML shape bucket: features length 1025 > 1024 frames (shorter text or "
              "shorter prompt required)");
    // A tiny speed does not overflow an integer conversion: the estimate is checked first.
    EXPECT_TRUE(failure(10, 30, audio, 1e-40F)
                    .starts_with("LuxTTS input exceeds the fixed CoreML shape bucket: features length "));
    // 100 frames over 100 tokens leave one frame for a single text token, which is refused. Two
    // text tokens give two frames, which the run further down accepts.
    EXPECT_EQ(failure(100, 1, audio),
              "LuxTTS tokenizer failure: estimated only 1 generated frames \u2014 text too short");
    // 1 << 40 is 1099511627776, which a 64-bit id can hold but a 32-bit model input cannot. The
    // bad id stands second, so looking at the first id alone would miss it.
    const std::vector<std::int64_t> huge{5, std::int64_t{1} << 40};
    EXPECT_EQ(failureOf<LuxTtsError>([&] { synthesizer.synthesize(huge, tokenIds(2), audio, 1.0F, 1); }),
              "LuxTTS tokenizer failure: token id 1099511627776 does not fit a 32-bit model input");
    // This has to come before the two successful runs below, which do reach the encoder.
    EXPECT_TRUE(kinds.calls().encoderTokens.empty());
    EXPECT_EQ(run(100, 2, audio).generatedFrames, 2);
    EXPECT_EQ(run(1, 254, prompt(1)).generatedFrames, 254) << "T = 255 fits";
}

TEST_F(LuxTtsSynthesizerTest, PromptLevelAndSeedPolicy) {
    // The first 120,000 samples condition the model; a later sample changes nothing.
    auto full = prompt(469);
    // 469 frames are 120,064 samples; cutting them to 120,000 leaves 468.75 frames, which still
    // count as 469.
    full.resize(120'000);
    auto longer = full;
    // The extra sample is loud on purpose: if it were counted in the RMS or the features, the two
    // outputs would differ.
    longer.push_back(0.9F);
    EXPECT_EQ(run(50, 50, full).samples, run(50, 50, longer).samples);
    EXPECT_EQ(run(50, 50, longer).promptFrames, 469);

    // A quiet prompt is raised to RMS 0.1 and its speech lowered by the same factor; a loud one is left alone.
    const auto quiet = run(10, 30, prompt(100, 0.05));
    const auto normal = run(10, 30, prompt(100, 0.1));
    ASSERT_EQ(quiet.samples.size(), normal.samples.size());
    for (std::size_t i = 0; i < quiet.samples.size(); i += 997)
        EXPECT_NEAR(quiet.samples[i], 0.5F * normal.samples[i], 1e-6);
    const auto loud = run(10, 30, prompt(100, 0.2));
    EXPECT_NEAR(*std::max_element(loud.samples.begin(), loud.samples.end()), 0.5F, 1e-3);

    kinds.reset();
    // Seed 0 and the constant below must start from the same noise. A run takes four decoder
    // steps, so record 0 opens the first run and record 4 the second. The noise has 400 frames of
    // 100 values.
    const auto zero = run(10, 30, prompt(100), 1.0F, 0);
    const auto replaced = run(10, 30, prompt(100), 1.0F, 0xDEADBEEFCAFEBABEULL);
    const auto calls = kinds.calls();
    EXPECT_EQ(calls.decoder[0].x, calls.decoder[4].x);
    EXPECT_EQ(calls.decoder[0].x, LuxTtsSynthesizer::noise(0, std::size_t{400} * 100));
    EXPECT_EQ(zero.samples, replaced.samples);
    EXPECT_NE(LuxTtsSynthesizer::noise(1, 8), LuxTtsSynthesizer::noise(2, 8));
    // The noise is standard normal.
    const auto values = LuxTtsSynthesizer::noise(7, 100'000);
    double sum = 0, squares = 0;
    for (const auto value : values)
        sum += value, squares += static_cast<double>(value) * value;
    // With 100,000 draws the mean strays by about 0.003 and the mean square by about 0.0045, so
    // 0.02 leaves room for chance. The seed is fixed, so the result does not vary between runs.
    EXPECT_NEAR(sum / values.size(), 0.0, 0.02);
    EXPECT_NEAR(squares / values.size(), 1.0, 0.02);
}

TEST_F(LuxTtsSynthesizerTest, AnUnloadedStoreFailsAtTheModel) {
    // The input is valid, so the checks on tokens, speed and audio pass and the failure comes from
    // the missing models.
    store->unload();
    EXPECT_EQ(failure(10, 30, prompt(100)), "LuxTTS is not initialized. Call initialize() first.");
}
