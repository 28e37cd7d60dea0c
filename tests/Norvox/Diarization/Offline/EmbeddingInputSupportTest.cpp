/*
 * Checks three helpers of the offline diarization that do not depend on one another: one marks
 * frames of pure zeros, one resamples weights to another length, and one passes a model output on
 * under another input name.
 */
#include "Norvox/Diarization/Offline/SilenceAwareFbank.hpp"
#include "Norvox/Diarization/Offline/WeightInterpolation.hpp"
#include "Norvox/Diarization/Offline/ZeroCopyFeatureProvider.hpp"

#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

std::vector<std::size_t> silentIndices(const std::vector<bool>& silent) {
    std::vector<std::size_t> indices;
    for (std::size_t f = 0; f < silent.size(); ++f) {
        if (silent[f]) indices.push_back(f);
    }
    return indices;
}

TEST(SilenceAwareFbankTest, FramesOfOnlyZerosAreSilent) {
    // Frame f starts at sample f * 160. The zeros start at sample 120000 = 750 * 160, so frames
    // 750 to 997 are silent, 248 of 998.
    std::vector<float> audio(160000, 0.0f);
    std::fill_n(audio.begin(), 120000, 0.25f);
    const auto silent = SilenceAwareFbank::silentFrames(audio, 998);
    ASSERT_EQ(silent.size(), 998u);
    const auto indices = silentIndices(silent);
    ASSERT_EQ(indices.size(), 248u);
    EXPECT_EQ(indices.front(), 750u); // frame 749 starts 160 samples before the first zero
    EXPECT_EQ(indices.back(), 997u);

    // Negative zero counts as zero, NaN does not. Frame 1 would start at sample 160, past these
    // three samples, and a frame without samples is silent; frame 0 is judged by the samples it
    // has.
    std::vector<float> signs{-0.0f, 0.0f, -0.0f};
    EXPECT_EQ(silentIndices(SilenceAwareFbank::silentFrames(signs, 2)), (std::vector<std::size_t>{0, 1}));
    signs[1] = std::nanf("");
    EXPECT_EQ(silentIndices(SilenceAwareFbank::silentFrames(signs, 2)), (std::vector<std::size_t>{1}));
    EXPECT_TRUE(SilenceAwareFbank::silentFrames(audio, 0).empty());
}

TEST(WeightInterpolationTest, CentresAreAlignedAndEdgesHeld) {
    struct Case {
        std::vector<float> input;
        std::int64_t outputLength;
        std::vector<float> expected;
    };
    // Output i reads input position (i + 0.5) * in / out - 0.5, held within the input. From 2 to 4
    // values these are -0.25, 0.25, 0.75 and 1.25: the outer two take the end values 4 and 8, the
    // inner two give 5 and 7.
    const std::vector<Case> cases{
        {{4, 8}, 4, {4, 5, 7, 8}},
        {{2, 4, 6, 10}, 2, {3, 8}},
        {{1, 2, 3}, 3, {1, 2, 3}},
        {{7}, 5, {7, 7, 7, 7, 7}},
    };
    for (const auto& c : cases) {
        const WeightInterpolation::InterpolationCoefficients plan(static_cast<std::int64_t>(c.input.size()),
                                                                  c.outputLength);
        EXPECT_EQ(plan.interpolate(c.input), c.expected);
        for (std::size_t i = 0; i < plan.leftWeights.size(); ++i)
            EXPECT_FLOAT_EQ(plan.leftWeights[i] + plan.rightWeights[i], 1.0f);
    }
    const WeightInterpolation::InterpolationCoefficients plan(4, 2);
    // An empty input gives an empty output whatever the plan's length, while two values for a plan
    // of four throw.
    EXPECT_TRUE(plan.interpolate({}).empty());
    EXPECT_THROW(plan.interpolate(std::vector<float>{1, 2}), std::invalid_argument);
    EXPECT_THROW(WeightInterpolation::InterpolationCoefficients(0, 3), std::invalid_argument);
}

TEST(ZeroCopyFeatureProviderTest, ChainsOneOutputUnderTheNextInputName) {
    const auto array = testsupport::makeArray({1, 2}, {1, 2});
    const ZeroCopyFeatureProvider output({{"fbank_features", platform::coreml::MLFeatureValue(array)}});
    // An absent output gives an empty result, not an exception, so a caller has to test it before
    // use.
    EXPECT_FALSE(ZeroCopyFeatureProvider::chain(output, "missing", "features"));
    const auto chained = ZeroCopyFeatureProvider::chain(output, "fbank_features", "features");
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), std::vector<std::string>{"features"});
    EXPECT_EQ(chained->featureValue("features")->multiArrayValue(), array);
}

} // namespace
} // namespace norvox
