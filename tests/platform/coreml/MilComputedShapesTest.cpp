// Programs whose tensor sizes follow values computed while they run: the frame count of an
// alignment is the sum of the predicted durations, known only once they are.
#include "platform/core/PlatformError.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MilPackage.hpp"
#include "tests/support/MultiArrays.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

using namespace testsupport::mil;
using platform::coreml::MLModel;
using platform::coreml::MLModelErrorCode;
using testsupport::elements;
using Shape = std::vector<std::int64_t>;

namespace {

constexpr std::int64_t width = 2;

// "durations" int32 [n], "x" fp32 [n, 2] -> "frames" fp32 [?, 2]: row i of x repeated
// durations[i] times. The frame count is range_1d's length, the sum of the durations; each
// frame's row is the number of running sums at or below it, gathered from x.
MilWriter repeatRows(const Shape& declaredFrames = {-1, width}) {
    MilWriter mil;
    const auto durations = mil.input("durations", "int32", {-1});
    const auto x = mil.input("x", "fp32", {-1, width});
    const auto ends = mil.op("cumsum", {{"x", durations}, {"axis", mil.integer(0)}}, "int32", {-1});
    const auto total = mil.op("reduce_sum", {{"x", durations}, {"axes", mil.integers({0})}}, "int32", {});
    const auto frames =
        mil.op("range_1d", {{"end", total}, {"start", mil.integer(0)}, {"step", mil.integer(1)}}, "int32", {-1});
    const auto column = mil.op("expand_dims", {{"x", frames}, {"axes", mil.integers({1})}}, "int32", {-1, 1});
    const auto row = mil.op("expand_dims", {{"x", ends}, {"axes", mil.integers({0})}}, "int32", {1, -1});
    const auto passed = mil.op("greater_equal", {{"x", column}, {"y", row}}, "bool", {-1, -1});
    const auto counts = mil.op("cast", {{"x", passed}, {"dtype", mil.text("int32")}}, "int32", {-1, -1});
    const auto tokens = mil.op("reduce_sum", {{"x", counts}, {"axes", mil.integers({1})}}, "int32", {-1});
    mil.returns({mil.named("frames", "gather", {{"x", x}, {"indices", tokens}, {"axis", mil.integer(0)}}, "fp32",
                           declaredFrames)});
    return mil;
}

// row i of x, durations[i] times each.
std::vector<double> repeated(const std::vector<double>& x, const std::vector<double>& durations) {
    std::vector<double> out;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        for (int k = 0; k < static_cast<int>(durations[i]); ++k)
            out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(i * width),
                       x.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
    }
    return out;
}

class MilComputedShapesTest : public ::testing::Test {
protected:
    void SetUp() override { registerMLProgramFormat(); }

    static Arrays inputs(const std::vector<double>& durations) {
        const auto n = static_cast<std::int64_t>(durations.size());
        return {{"durations", array("int32", {n}, durations)},
                {"x", array("fp32", {n, width}, counting(static_cast<std::size_t>(n * width)))}};
    }

    static std::shared_ptr<platform::coreml::MLMultiArray> frames(const MLModel& model,
                                                                  const std::vector<double>& durations) {
        std::map<std::string, platform::coreml::MLFeatureValue> features;
        for (const auto& [name, value] : inputs(durations))
            features.emplace(name, platform::coreml::MLFeatureValue(value));
        const platform::coreml::MLDictionaryFeatureProvider provider(std::move(features));
        return model.prediction(provider)->featureValue("frames")->multiArrayValue();
    }

    // The error code of a prediction that fails.
    static int failure(const MLModel& model, const std::vector<double>& durations) {
        try {
            frames(model, durations);
        } catch (const platform::PlatformError& error) {
            return error.code();
        }
        ADD_FAILURE() << "the prediction succeeded";
        return 0;
    }

    testsupport::TempHome home_;
    BundleFolder bundles_;
};

// The same loaded model, called again with other values (and so other sizes) for the same input
// shapes, re-shapes every computed tensor from the call's values.
TEST_F(MilComputedShapesTest, SizesFollowTheValuesOfEachCall) {
    const auto model = MLModel::load(bundles_.write(repeatRows()));
    for (const auto& durations : std::vector<std::vector<double>>{{2, 1, 3}, {1, 4, 0}, {0, 0, 0}, {5}}) {
        SCOPED_TRACE(::testing::PrintToString(durations));
        const auto out = frames(*model, durations);
        const auto total = static_cast<std::int64_t>(std::accumulate(durations.begin(), durations.end(), 0.0));
        EXPECT_EQ(out->shape(), (Shape{total, width}));
        EXPECT_EQ(elements(*out), repeated(counting(durations.size() * width), durations));
    }
}

// Hostile or runaway values fail the prediction before anything of their size is allocated,
// and the model keeps working.
TEST_F(MilComputedShapesTest, SizesOutsideTheLimitOrTheDeclarationFailThePrediction) {
    const auto model = MLModel::load(bundles_.write(repeatRows()));
    const auto tooMany = static_cast<double>(1 << 29); // three of them pass the 2^30 elements of a tensor
    EXPECT_EQ(failure(*model, {tooMany, tooMany, tooMany}), static_cast<int>(MLModelErrorCode::customModel));
    EXPECT_EQ(frames(*model, {1, 1})->shape(), (Shape{2, width}));

    const auto fixed = MLModel::load(bundles_.write(repeatRows({4, width})));
    EXPECT_EQ(failure(*fixed, {2, 3}), static_cast<int>(MLModelErrorCode::customModel));
    EXPECT_EQ(elements(*frames(*fixed, {3, 1})), repeated(counting(4), {3, 1}));

    // A size taken from a negative value.
    MilWriter mil;
    const auto size = mil.input("size", "int32", {2});
    mil.returns({mil.named("ones", "fill", {{"shape", size}, {"value", mil.real(1)}}, "fp32", {-1, -1})});
    const auto filled = bundles_.write(mil);
    EXPECT_EQ(elements(*predictOne(filled, {{"size", array("int32", {2}, {2, 3})}})), std::vector<double>(6, 1.0));
    try {
        predictOne(filled, {{"size", array("int32", {2}, {2, -3})}});
        ADD_FAILURE() << "a negative size was taken";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.code(), static_cast<int>(MLModelErrorCode::customModel));
        EXPECT_NE(error.localizedDescription().find("negative"), std::string::npos) << error.localizedDescription();
    }
}

// non_zero gives as many index rows as the input holds nonzero values (NaN counts), so what
// follows it is shaped by the call's values.
TEST_F(MilComputedShapesTest, NonZeroIndicesFollowTheValues) {
    MilWriter mil;
    const auto x = mil.input("x", "fp32", {2, 3});
    const auto indices = mil.named("indices", "non_zero", {{"x", x}}, "int32", {-1, 2});
    const auto rows = mil.op("slice_by_index",
                             {{"x", indices},
                              {"begin", mil.integers({0, 0})},
                              {"end", mil.integers({0, 1})},
                              {"end_mask", mil.flags({true, false})},
                              {"squeeze_mask", mil.flags({false, true})}},
                             "int32", {-1});
    const auto picked =
        mil.named("picked", "gather", {{"x", x}, {"indices", rows}, {"axis", mil.integer(0)}}, "fp32", {-1, 3});
    mil.returns({indices, picked});
    const auto bundle = bundles_.write(mil);
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::vector<double> x;
        std::vector<double> indices;
        std::int64_t found;
    } cases[] = {
        {{0, 3, 0, -2, 0, 0}, {0, 1, 1, 0}, 2},
        {{0, 0, 0, 0, 0, 0}, {}, 0},
        {{nan, 0, 0, 0, 0, 1}, {0, 0, 1, 2}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.found);
        const auto outputs = predict(bundle, {{"x", array("fp32", {2, 3}, c.x)}});
        EXPECT_EQ(outputs.at("indices")->shape(), (Shape{c.found, 2}));
        EXPECT_EQ(c.found == 0 ? std::vector<double>{} : elements(*outputs.at("indices")), c.indices);
        EXPECT_EQ(outputs.at("picked")->shape(), (Shape{c.found, 3}));
    }
}

// A package in the published layout whose description bounds the flexible sizes: inputs outside
// their ranges are refused before the program runs; a result is given whatever its range says,
// since writers give sizes they cannot know the range [1, 2]; ranges that cannot hold the
// program's tensors fail the load.
TEST_F(MilComputedShapesTest, APackagesDeclaredRangesBoundTheComputedSizes) {
    MilPackageOptions options;
    options.sizeRanges = {{"durations", {{1, 4}}}, {"x", {{1, 4}, {width, width}}}, {"frames", {{1, 6}, {width, -1}}}};
    const auto package = writePackage(repeatRows(), bundles_.path(), "Repeat", options);
    const auto model = MLModel::load(MLModel::compileModel(package));
    EXPECT_EQ(elements(*frames(*model, {2, 1, 3})), repeated(counting(6), {2, 1, 3}));
    EXPECT_EQ(elements(*frames(*model, {4, 3})), repeated(counting(4), {4, 3})); // 7 frames, beyond 6
    EXPECT_EQ(failure(*model, {1, 1, 1, 1, 1}), static_cast<int>(MLModelErrorCode::featureType)); // 5 tokens

    using Ranges = decltype(MilPackageOptions::sizeRanges);
    const std::vector<std::pair<std::string, Ranges>> hostile{
        {"the empty size range", {{"durations", {{3, 2}}}}},
        {"do not fit", {{"x", {{1, 4}, {3, 5}}}}}, // the fixed width outside its range
        {"do not fit", {{"frames", {{1, 6}}}}},    // a range for another rank
        {"above 2147483647", {{"durations", {{1, std::int64_t{1} << 40}}}}},
    };
    int written = 0;
    for (const auto& [expected, ranges] : hostile) {
        SCOPED_TRACE(expected);
        MilPackageOptions bad;
        bad.sizeRanges = ranges;
        const auto path = writePackage(repeatRows(), bundles_.path(), "Bad" + std::to_string(++written), bad);
        try {
            MLModel::compileModel(path);
            ADD_FAILURE() << "compiled";
        } catch (const platform::PlatformError& error) {
            EXPECT_EQ(error.code(), static_cast<int>(MLModelErrorCode::io));
            EXPECT_NE(error.localizedDescription().find(expected), std::string::npos) << error.localizedDescription();
        }
    }
}

} // namespace
