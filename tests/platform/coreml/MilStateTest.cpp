/*
 * Builds a two-function ML program bundle, loads it once for each function, and runs both models
 * against one state object. What a prediction writes stays in that object, so the order of the
 * predictions decides the expected numbers.
 */
#include "platform/core/PlatformError.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MultiArrays.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

using namespace platform::coreml;
using namespace testsupport::mil;
using testsupport::elements;

// Two functions share one state: "main" adds its input to an accumulator and gives the sum,
// "peek" reads the accumulator with a slice_update written on the way.
TEST(MilState, FunctionsShareTheStateThatPredictionsUpdate) {
    testsupport::TempDir dir;
    registerMLProgramFormat();
    MilWriter mil;
    mil.returns({accumulate(mil)});
    mil.function("peek");
    mil.input("marker", "fp16", {1});
    mil.state("acc", "fp16", {1, 4});
    const auto seen = mil.op("read_state", {{"input", "acc"}}, "fp16", {1, 4});
    // The update goes into row 0, column 3 only. Squeezing the first axis drops it from the slice,
    // so the slice has shape {1} and matches "marker".
    const auto marked = mil.op("slice_update",
                               {{"x", seen},
                                {"update", "marker"},
                                {"begin", mil.integers({0, 3})},
                                {"end", mil.integers({1, 4})},
                                {"squeeze_mask", mil.flags({true, false})}},
                               "fp16", {1, 4});
    mil.call("write_state", {{"data", marked}, {"input", "acc"}});
    // The output is the value read before the write, so it must not pick up the marker even though
    // write_state has run by then.
    mil.returns({seen});
    const auto bundle = mil.write(dir.path(), "Stateful");

    const auto main = MLModel::load(bundle);
    MLModelConfiguration peekConfiguration;
    peekConfiguration.setFunctionName("peek");
    const auto peek = MLModel::load(bundle, peekConfiguration);
    ASSERT_EQ(main->modelDescription().stateDescriptions.size(), 1u);
    EXPECT_EQ(main->modelDescription().stateDescriptions[0].stateConstraint->dataType, MLMultiArrayDataType::float16);

    auto state = main->makeState();
    // These values and their doubles are exact in fp16, so the results can be compared with ==.
    // The first prediction leaves x in the accumulator, the second leaves 2x: {2, 4, 1, -2}.
    const auto x = array("fp16", {1, 4}, {1, 2, 0.5, -1});
    const auto input = MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}});
    main->prediction(input, *state);
    const auto second = main->prediction(input, *state);
    EXPECT_EQ(elements(*second->featureValue(main->modelDescription().outputDescriptions[0].name)->multiArrayValue()),
              (std::vector<double>{2, 4, 1, -2}));

    const auto marker = MLDictionaryFeatureProvider({{"marker", MLFeatureValue(array("fp16", {1}, {9}))}});
    const auto seenNow = peek->prediction(marker, *state);
    EXPECT_EQ(elements(*seenNow->featureValue(peek->modelDescription().outputDescriptions[0].name)->multiArrayValue()),
              (std::vector<double>{2, 4, 1, -2}));
    // The write shows only in the state: element 3 is now 9, while the output above still had -2
    // there.
    state->withMultiArray("acc", [](MLMultiArray& buffer) { EXPECT_EQ(buffer.value(3), 9); });

    // A fresh state starts from zeros; a call without one is refused.
    auto fresh = main->makeState();
    EXPECT_EQ(elements(*main->prediction(input, *fresh)
                            ->featureValue(main->modelDescription().outputDescriptions[0].name)
                            ->multiArrayValue()),
              elements(*x));
    EXPECT_THROW(main->prediction(input), platform::PlatformError);
}
