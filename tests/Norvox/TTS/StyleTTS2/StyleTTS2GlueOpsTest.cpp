/*
 * Exercises the arithmetic that runs between the model stages: seeded noise, the diffusion noise
 * levels, rounding of durations, alignment, frame shift and style blending, together with the
 * array helpers and error texts they rely on. The inputs are small enough to work out by hand, and
 * matrices are flat vectors in row-major order. Bad sizes must raise an error carrying the name of
 * the operation, so the tests check that name as well as the error case.
 */
#include "Norvox/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"
#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2DiffusionSchedule.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"
#include "tests/support/Failures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

using norvox::StyleTTS2Error;
using norvox::StyleTTS2NoiseSource;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;
namespace glue = norvox::StyleTTS2GlueOps;
namespace arrays = norvox::StyleTTS2MultiArray;

TEST(StyleTTS2NoiseSourceTest, SeedsGiveFixedSequencesAndZeroStandsForItsReplacement) {
    StyleTTS2NoiseSource zero(0);
    StyleTTS2NoiseSource replacement(0xDEADBEEFCAFEBABEULL);
    StyleTTS2NoiseSource other(7);
    // Seed 0 is swapped for a fixed constant, so a source seeded with that constant must yield the
    // same values.
    const auto first = zero.nextGaussianArray(64);
    EXPECT_EQ(first, replacement.nextGaussianArray(64));
    EXPECT_NE(first, other.nextGaussianArray(64));

    // The array form is the single form repeated; a count of 0 leaves the state alone.
    StyleTTS2NoiseSource a(42);
    // The copy is taken before any draw, so it replays the sequence of the original from the same
    // state.
    StyleTTS2NoiseSource b = a;
    const auto three = a.nextGaussianArray(3);
    // A braced list evaluates its items from left to right, so the three single draws are made in
    // sequence order.
    EXPECT_EQ(three, (std::vector<float>{b.nextGaussian(), b.nextGaussian(), b.nextGaussian()}));
    const auto state = a.state();
    EXPECT_TRUE(a.nextGaussianArray(0).empty());
    EXPECT_EQ(a.state(), state);
    // A negative count is reported as a shape error and, unlike a count of 0, does not return an
    // empty array.
    EXPECT_EQ(testsupport::thrown<StyleTTS2Error>([&] { a.nextGaussianArray(-1); })->errorCase(),
              StyleTTS2Error::Case::invalidTensorShape);

    // Roughly standard normal over many draws.
    StyleTTS2NoiseSource many(1);
    // With 20000 draws the standard error is about 0.007 for the mean and 0.01 for the variance,
    // so a tolerance of 0.05 leaves ample room. The fixed seed also makes the result the same on
    // each run.
    const auto draws = many.nextGaussianArray(20000);
    const double mean = std::accumulate(draws.begin(), draws.end(), 0.0) / static_cast<double>(draws.size());
    double variance = 0;
    for (const float x : draws)
        variance += (x - mean) * (x - mean);
    EXPECT_NEAR(mean, 0.0, 0.05);
    EXPECT_NEAR(variance / static_cast<double>(draws.size()), 1.0, 0.05);
}

TEST(StyleTTS2DiffusionScheduleTest, KarrasLevelsFallFromMaxToMinThenZero) {
    // The levels are evenly spaced after taking the ninth root and are then raised back to the
    // ninth power. The roots of 3 and 0.0001 are about 1.1298 and 0.3594; a quarter of the way
    // down is 0.9372, and its ninth power is 0.5579, the second level.
    const auto sigmas = norvox::StyleTTS2DiffusionSchedule::karrasSigmas(5, 0.0001, 3, 9);
    const std::vector<double> expected{3.00000, 0.557915, 0.0703622, 0.00475782, 0.000100000};
    ASSERT_EQ(sigmas.size(), 6u);
    // Ratios are compared because the levels span more than four orders of magnitude. An absolute
    // tolerance of 1e-5 would let the smallest one be wrong by a tenth.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(sigmas[i] / expected[i], 1.0, 1e-5) << i;
    // Five steps give six values, as an exact 0 is appended after the minimum level.
    EXPECT_EQ(sigmas[5], 0.0);
    // A single step leaves no interval between maximum and minimum to divide, so it is refused, as
    // is a level that is not a number.
    EXPECT_ANY_THROW(norvox::StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.0001, 3, 9));
    EXPECT_ANY_THROW(norvox::StyleTTS2DiffusionSchedule::karrasSigmas(5, 0.0001, NAN, 9));
}

TEST(StyleTTS2GlueOpsTest, DurationsRoundTheSigmoidSumAndNeverGiveZero) {
    // Token 0: bins very negative; token 1: four bins of 0 (sigmoid 0.5 each) give 2; token 2:
    // bins of +20 give 4.
    auto logits = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 3, 4}, DataType::float32);
    // Token 0 sums to practically 0 and would round to 0 frames; the lower limit of 1 is what
    // keeps it in the output.
    for (std::int64_t j = 0; j < 4; ++j) {
        logits->setValue({0, 0, j}, -1000);
        logits->setValue({0, 1, j}, 0);
        logits->setValue({0, 2, j}, 20);
    }
    EXPECT_EQ(glue::roundDurations(*logits), (std::vector<std::int64_t>{1, 2, 4}));
    // Zero tokens in a three-dimensional array is valid and gives an empty list, whereas the
    // two-dimensional array below is an error.
    EXPECT_TRUE(glue::roundDurations(MLMultiArray({1, 0, 4}, DataType::float32)).empty());

    const auto flat = testsupport::thrown<StyleTTS2Error>([] {
        glue::roundDurations(MLMultiArray({1, 7}, DataType::float32));
    });
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->stage(), "duration_logits");
    EXPECT_EQ(std::string(flat->what()),
              "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 7]");
    // One NaN among the bins of token 1 is enough to refuse the whole array, so it cannot turn
    // into a meaningless frame count.
    logits->setValue({0, 1, 2}, NAN);
    EXPECT_EQ(testsupport::thrown<StyleTTS2Error>([&] { glue::roundDurations(*logits); })->stage(), "duration_logits");
}

TEST(StyleTTS2GlueOpsTest, AlignmentExpandsTokensToFramesThroughOneProduct) {
    const std::vector<std::int64_t> durations{2, 1};
    const auto alignment = glue::buildAlignmentMatrix(durations);
    EXPECT_EQ(alignment.totalFrames, 3);
    // Two rows, one for each token, by three frames: token 0 owns frames 0 and 1, token 1 owns
    // frame 2.
    EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 1, 0, 0, 0, 1}));
    EXPECT_TRUE(glue::buildAlignmentMatrix({}).matrix.empty());

    // Two channels × two tokens: each token's column repeated over its frames.
    const std::vector<float> features{1, 2, 3, 4};
    // Channel 0 holds 1 and 2 for the two tokens. With durations 2 and 1 it becomes 1, 1, 2, and
    // channel 1 likewise becomes 3, 3, 4.
    EXPECT_EQ(glue::matmulAligned(features, 2, 2, alignment.matrix, 3), (std::vector<float>{1, 1, 2, 3, 3, 4}));
    EXPECT_EQ(glue::transposeLast2D(features, 1, 4), features);
    EXPECT_EQ(glue::transposeLast2D(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3),
              (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // Each channel moves right by one frame, repeats its first value and loses its last: 1 2 3
    // becomes 1 1 2, and the 3 does not leak into the second channel. With a single frame there is
    // nothing to move.
    EXPECT_EQ(glue::hifiganShift(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3), (std::vector<float>{1, 1, 2, 4, 4, 5}));
    EXPECT_EQ(glue::hifiganShift(std::vector<float>{7, 8}, 2, 1), (std::vector<float>{7, 8}));
}

TEST(StyleTTS2GlueOpsTest, SizesThatDisagreeWithTheirDimensionsAreRefusedByName) {
    const std::vector<float> four(4, 1.0f);
    const std::vector<float> style(256, 0.0f);
    const std::vector<std::int64_t> negative{1, -1};
    // Some rows pass a plain comparison of size and product. Dimensions of -2 by -2 multiply to
    // the 4 values given, and 2 channels of 0 frames match an empty input, so signs and zero need
    // checks of their own.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"matmulAligned", [&] { glue::matmulAligned(four, 3, 2, four, 2); }},
        {"matmulAligned", [&] { glue::matmulAligned(four, 2, 2, four, 3); }},
        {"matmulAligned", [&] { glue::matmulAligned(four, -2, -2, four, 1); }},
        {"transposeLast2D", [&] { glue::transposeLast2D(four, 3, 3); }},
        {"hifiganShift", [&] { glue::hifiganShift(four, 2, 3); }},
        {"hifiganShift", [&] { glue::hifiganShift({}, 2, 0); }},
        {"blendStyle", [&] { glue::blendStyle(four, style, 1, 1); }},
        {"blendStyle", [&] { glue::blendStyle(style, std::vector<float>(257), 1, 1); }},
        {"buildAlignmentMatrix", [&] { glue::buildAlignmentMatrix(negative); }},
    };
    for (const auto& [stage, call] : cases) {
        const auto error = testsupport::thrown<StyleTTS2Error>(call);
        // Stops the test here when nothing was thrown, because the lines below dereference the
        // error.
        ASSERT_TRUE(error) << stage;
        EXPECT_EQ(error->errorCase(), StyleTTS2Error::Case::invalidTensorShape);
        EXPECT_EQ(error->stage(), stage);
    }
}

TEST(StyleTTS2GlueOpsTest, BlendWeightsPickPredictedOrReferenceHalves) {
    std::vector<float> predicted(256);
    std::vector<float> reference(256);
    // The ranges 1 to 256 and 1000 to 1255 do not overlap, so each output value reveals its source
    // and position.
    std::iota(predicted.begin(), predicted.end(), 1.0f);
    std::iota(reference.begin(), reference.end(), 1000.0f);
    // A weight of 1 keeps the predicted style and 0 takes the reference. The first weight governs
    // the first 128 values, the second weight the other 128.
    const auto kept = glue::blendStyle(predicted, reference, 1, 1);
    EXPECT_EQ(kept.ref128, std::vector<float>(predicted.begin(), predicted.begin() + 128));
    EXPECT_EQ(kept.s128, std::vector<float>(predicted.begin() + 128, predicted.end()));
    const auto copied = glue::blendStyle(predicted, reference, 0, 0);
    EXPECT_EQ(copied.ref128, std::vector<float>(reference.begin(), reference.begin() + 128));
    EXPECT_EQ(copied.s128, std::vector<float>(reference.begin() + 128, reference.end()));
    const auto mixed = glue::blendStyle(predicted, reference, 0.25f, 0.5f);
    // The two weights differ so that swapping them would show: the first half starts at 0.25 × 1 +
    // 0.75 × 1000 = 750.25, the second at 0.5 × 129 + 0.5 × 1128 = 628.5.
    EXPECT_FLOAT_EQ(mixed.ref128[0], 0.25f * 1 + 0.75f * 1000);
    EXPECT_FLOAT_EQ(mixed.s128[0], 0.5f * 129 + 0.5f * 1128);
}

TEST(StyleTTS2ErrorTest, DescriptionsCarryTheirValues) {
    // Only the token count is passed in; the limit of 256 in the message comes from the error
    // itself.
    EXPECT_EQ(std::string(StyleTTS2Error::noBucketAvailable(300).what()),
              "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256).");
    EXPECT_EQ(std::string(StyleTTS2Error::textTooLong(300, 256).what()),
              "Text produced 300 tokens; StyleTTS2 max bucket holds 256.");
    EXPECT_EQ(std::string(StyleTTS2Error::corruptedModel("a.mlmodelc", "bad").what()),
              "StyleTTS2 model appears corrupted: a.mlmodelc (bad)");
    EXPECT_EQ(std::string(StyleTTS2Error::inferenceFailed("bert", "boom").what()),
              "StyleTTS2 bert inference failed: boom");
    EXPECT_EQ(std::string(StyleTTS2Error::notInitialized().what()),
              "StyleTTS2 manager has not been initialized. Call initialize() first.");
}

TEST(StyleTTS2MultiArrayTest, ArraysAreBuiltPackedAndReadInLogicalOrder) {
    const std::vector<float> six{1, 2, 3, 4, 5, 6};
    const auto made = arrays::makeFloat32(six, {2, 3});
    // Row 1 starts at the fourth value, which confirms that the last axis varies fastest.
    EXPECT_EQ(made->value({1, 0}), 4.0);
    EXPECT_EQ(norvox::floatElements(*made), six);
    // Six values do not fill a 2 by 2 shape, and the refusal names the helper that was called.
    EXPECT_EQ(testsupport::thrown<StyleTTS2Error>([&] { arrays::makeFloat32(six, {2, 2}); })->stage(), "makeFloat32");
    const std::vector<std::int32_t> ints{-3, 7};
    EXPECT_EQ(norvox::floatElements(*arrays::makeInt32(ints, {1, 2})), (std::vector<float>{-3, 7}));

    // A transposed view (strides 1, 2) of storage 1 2 3 4 5 6 reads 1 3 5 2 4 6.
    std::vector<float> storage = six;
    // Element (r, c) lies at offset r + 2c, so (0, 1) is the 3 and (1, 2) the 6. Reading the
    // storage straight through would miss the strides.
    MLMultiArray transposed(storage.data(), {2, 3}, DataType::float32, {1, 2});
    EXPECT_EQ(norvox::floatElements(transposed), (std::vector<float>{1, 3, 5, 2, 4, 6}));
    // Element 1 is not set and must read as 0. Both 0.5 and -2 have exact half-precision forms, so
    // plain equality is sound.
    MLMultiArray halves({3}, DataType::float16);
    halves.setValue(0, 0.5);
    halves.setValue(2, -2);
    EXPECT_EQ(norvox::floatElements(halves), (std::vector<float>{0.5f, 0, -2}));
    EXPECT_EQ(arrays::describe({1, 512, 64}), "[1, 512, 64]");
}
