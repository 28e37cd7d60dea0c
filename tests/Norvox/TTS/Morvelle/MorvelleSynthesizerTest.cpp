/*
 * Checks the way from token ids to audio samples: predicted durations become whole frame counts,
 * the text model's features are repeated for those frames, and the acoustic model turns them and
 * seeded noise into samples. The plain tests call the single steps with numbers small enough to
 * work out by hand. The fixture's tests run the whole chain on fake models, whose recorded calls
 * show what each model received and whether it ran at all.
 */
#include "Norvox/TTS/Morvelle/MorvelleSynthesizer.hpp"
#include "Norvox/TTS/Morvelle/MorvelleError.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/MorvelleFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using norvox::MorvelleError;
namespace synth = norvox::MorvelleSynthesizer;
namespace fakes = testsupport::morvelle;

namespace {

// SetUp loads both int8 models from a freshly written repository. A test that needs another text
// model replaces the text member before it calls run().
class MorvelleSynthesizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::writeRepository(dir.path());
        text = platform::coreml::MLModel::load(dir.path() / "int8/MorvelleText.mlmodelc");
        acoustic = platform::coreml::MLModel::load(dir.path() / "int8/MorvelleAcoustic.mlmodelc");
    }
    std::vector<float> run(std::vector<std::int32_t> ids, float speed = 1.0F, std::uint64_t seed = 7) {
        return synth::synthesize(ids, speed, seed, *text, *acoustic);
    }
    // Gives the message of the MorvelleError that run() throws, so the tests can compare whole
    // texts.
    std::string failure(std::vector<std::int32_t> ids, float speed = 1.0F) {
        return testsupport::failureOf<MorvelleError>([&] { run(std::move(ids), speed); });
    }
    fakes::MorvelleFakes kinds;
    testsupport::TempDir dir;
    std::shared_ptr<platform::coreml::MLModel> text, acoustic;
};

} // namespace

TEST(MorvelleFrameCountsTest, RoundHalfToEvenScaleBySpeedAndLastAtLeastOneFrame) {
    const std::vector<float> durations{0.2F, 1.5F, 2.5F};
    // 0.2 rounds to 0 and is raised to 1, so no token disappears. 1.5 and 2.5 both become 2,
    // because halves go to the even neighbour.
    EXPECT_EQ(synth::frameCounts(durations, 1.0F), (std::vector<std::int64_t>{1, 2, 2}));
    // Durations are divided by the speed before rounding: 0.4, 3 and 5 give 1, 3 and 5. Rounding
    // first would give 2, 4 and 4.
    EXPECT_EQ(synth::frameCounts(durations, 0.5F), (std::vector<std::int64_t>{1, 3, 5}));
    EXPECT_TRUE(synth::frameCounts({}, 1.0F).empty());
}

TEST(MorvelleFrameCountsTest, NonFiniteOrOverLargeDurationsOverflowBeforeAnyConversion) {
    // The third case is finite but about 1e38 after the division, far beyond an int64, and
    // converting such a float is undefined behaviour in C++. The fourth leaves the float range
    // only when summed. The last passes the limit by a single frame, 4001.
    for (const auto& [durations, speed] :
         std::vector<std::pair<std::vector<float>, float>>{{{NAN}, 1.0F},
                                                           {{INFINITY}, 1.0F},
                                                           {{1.0F}, 1e-38F},
                                                           {{3e38F, 3e38F}, 1.0F},
                                                           {{2000.0F, 2000.0F, 1.0F}, 1.0F}}) {
        const auto error = testsupport::thrown<MorvelleError>(
            [&durations = durations, speed = speed] { synth::frameCounts(durations, speed); });
        ASSERT_TRUE(error) << durations[0];
        EXPECT_EQ(error->errorCase(), MorvelleError::Case::durationOverflow);
    }
    // The message gives the whole sum, however early the limit is passed.
    for (const auto& [durations, frames] :
         std::vector<std::pair<std::vector<float>, std::string>>{{{4000.0F, 1.0F}, "4001"},
                                                                 {{4000.0F, 1.0F, 1.0F}, "4002"},
                                                                 {{3000.0F, 1500.0F, 2000.0F}, "6500"},
                                                                 {{5000.0F, NAN}, "9223372036854775807"}}) {
        // A sum that has no finite value is reported as the largest int64, which is why 5000
        // followed by NaN gives that number instead of 5000.
        EXPECT_EQ(
            testsupport::failureOf<MorvelleError>([&durations = durations] { synth::frameCounts(durations, 1.0F); }),
            "Predicted duration " + frames + " frames exceeds the model limit (4000); shorten the input.");
    }
    // Exactly 4000 frames are still accepted; the limit is inclusive.
    EXPECT_EQ(synth::frameCounts(std::vector<float>{3999.0F, 1.0F}, 1.0F).size(), 2U);
}

TEST(MorvelleExpandTest, RepeatsEveryChannelsValuesForTheirFrames) {
    const std::vector<float> block{1, 2, 3, 10, 20, 30}; // 2 channels x 3 tokens
    // Values lie channel after channel, so the counts are applied once per channel. Token 1 has no
    // frames and its 2 and 20 drop out, leaving 1, 1, 3 and then 10, 10, 30.
    EXPECT_EQ(synth::expand(block, 2, std::vector<std::int64_t>{2, 0, 1}), (std::vector<float>{1, 1, 3, 10, 10, 30}));
}

TEST(MorvelleNoiseTest, SeedZeroIsTheGeneratorStepAndValuesLookGaussian) {
    // These two seeds share one stream, so a caller can't use them to get different noise.
    EXPECT_EQ(synth::noise(0, 64), synth::noise(0x9E3779B97F4A7C15ULL, 64));
    EXPECT_NE(synth::noise(1, 64), synth::noise(2, 64));
    // With 20000 draws the mean of a standard normal strays by about 0.007 and its variance by
    // about 0.01, so a tolerance of 0.05 leaves room while still catching a wrong scale.
    const auto values = synth::noise(42, 20000);
    const auto count = static_cast<double>(values.size());
    const double mean = std::accumulate(values.begin(), values.end(), 0.0) / count;
    double square = 0;
    for (const float v : values)
        square += (v - mean) * (v - mean);
    EXPECT_NEAR(mean, 0.0, 0.05);
    EXPECT_NEAR(square / count, 1.0, 0.05);
}

TEST_F(MorvelleSynthesizerTest, TokenCountsAndSpeedsAreCheckedBeforeAnyModelRuns) {
    EXPECT_EQ(failure({0, 0}), "Morvelle input processing failed: token count 2 out of range (3...512)");
    EXPECT_EQ(failure(std::vector<std::int32_t>(513, 1)),
              "Morvelle input processing failed: token count 513 out of range (3...512)");
    EXPECT_EQ(failure({0, 1, 0}, 0.0F), "Morvelle input processing failed: speed must be > 0, got 0.0");
    // NaN fails every comparison, so a check for speed <= 0 would let it through; the condition
    // has to demand speed > 0.
    EXPECT_EQ(failure({0, 1, 0}, NAN), "Morvelle input processing failed: speed must be > 0, got nan");
    // The four refused inputs never reached the text model.
    EXPECT_TRUE(kinds.calls().textIds.empty());
    // Both ends of the allowed range run. Each token gets 2 frames of 600 samples here, so 3
    // tokens give 3600 samples.
    EXPECT_EQ(run({0, 1, 0}).size(), 3U * 2 * 600);
    EXPECT_EQ(run(std::vector<std::int32_t>(512, 1)).size(), 512U * 2 * 600);
}

TEST_F(MorvelleSynthesizerTest, FeaturesAreExpandedByScaledDurationsAndNoiseIsSeeded) {
    // The durations now come in another shape, so the text model is written again with that shape
    // and loaded in place of the one from SetUp.
    kinds.script({{0.2F, 1.5F, 2.5F}, fakes::DurationShape::channel, true});
    fakes::writeTextModel(dir.path() / "channel", fakes::DurationShape::channel);
    text = platform::coreml::MLModel::load(dir.path() / "channel/MorvelleText.mlmodelc");
    const auto audio = run({0, 2, 0}, 0.5F, 0);
    // At speed 0.5 the durations become 0.4, 3 and 5, which gives 1 + 3 + 5 = 9 frames.
    ASSERT_EQ(audio.size(), 9U * 600);
    const auto calls = kinds.calls();
    ASSERT_EQ(calls.en.size(), 1U);
    const auto& en = calls.en[0]; // frames 1, 3, 5 of tokens 0, 1, 2, read through padded rows
    EXPECT_EQ(en.size(), 224U * 9);
    // The fake features hold the channel number plus a thousandth of the token index. Frame 0
    // therefore reads 0, frames 1 to 3 read 0.001 and frames 4 to 8 read 0.002.
    EXPECT_FLOAT_EQ(en[0], 0.0F);
    EXPECT_FLOAT_EQ(en[1], 0.001F);
    EXPECT_FLOAT_EQ(en[3], 0.001F);
    EXPECT_FLOAT_EQ(en[4], 0.002F);
    // Channel 1 starts at index 9, and its last frame belongs to token 2: 1 + 0.002.
    EXPECT_FLOAT_EQ(en[9 + 8], 1.002F);
    EXPECT_FLOAT_EQ(calls.asr[0][std::size_t{9} * 511], -511.0F);
    EXPECT_EQ(calls.noise[0], synth::noise(0x9E3779B97F4A7C15ULL, std::size_t{9} * 600));
    // Sample 600 is the first of frame 1, which belongs to token 1. The fake acoustic model adds
    // that frame's feature to the noise, so this ties together the order of frames, features and
    // noise.
    EXPECT_FLOAT_EQ(audio[600], calls.noise[0][600] + 0.001F);
    EXPECT_EQ(run({0, 2, 0}, 0.5F, 0x9E3779B97F4A7C15ULL), audio);
    EXPECT_NE(run({0, 2, 0}, 0.5F, 1), audio);
}

TEST_F(MorvelleSynthesizerTest, MalformedOrOverlongOutputsFailBeforeTheAcousticModel) {
    // Three tokens need three durations; this model returns four, and the shape is refused instead
    // of the extra value being ignored.
    kinds.script({{1.0F}, fakes::DurationShape::tooLong, false});
    EXPECT_EQ(failure({0, 1, 0}), "Morvelle CoreML prediction failed: output 'duration' has shape [1, 4], "
                                  "expected 1\u00D73");
    kinds.script({{NAN}, fakes::DurationShape::flat, false});
    EXPECT_EQ(testsupport::thrown<MorvelleError>([&] {
                  run({0, 1, 0});
              })->errorCase(),
              MorvelleError::Case::durationOverflow);
    // No single duration is over the limit, but three tokens of 2000 frames make 6000.
    kinds.script({{2000.0F}, fakes::DurationShape::flat, false});
    EXPECT_EQ(testsupport::thrown<MorvelleError>([&] {
                  run({0, 1, 0});
              })->errorCase(),
              MorvelleError::Case::durationOverflow);
    // Noise is recorded when the acoustic model is called, so an empty list shows that none of the
    // three failures got that far.
    EXPECT_TRUE(kinds.calls().noise.empty());
}
