/*
 * Checks the gather and scatter operations: which elements they pick or change, how the opset
 * decides on negative indices, and how scatter modes treat repeated indices. Tables are mostly
 * filled with counting values, so an element tells its own position and expected results can be
 * read off the indices. Programs are written through the fixture's bundle folder and run with
 * prediction, and results are compared exactly. A refused index has to surface as a PlatformError
 * when the prediction runs.
 */
#include "platform/core/PlatformError.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

using namespace testsupport::mil;
using testsupport::elements;

namespace {

class MilIndexingTest : public ::testing::Test {
protected:
    BundleFolder bundles_;
};

} // namespace

// Five gathers in one program. The table holds 4 * row + column, so row 5 starts with 20.
TEST_F(MilIndexingTest, GatherFromHalfPrecisionTablesAndAlongAxes) {
    // A table of 12 rows × 4 held in the weight file in half precision, as embeddings are.
    MilWriter mil;
    mil.input("i", "int32", {2, 2});
    const auto table = mil.constant("fp16", {12, 4}, counting(48));
    // The index shape {2, 2} replaces axis 0, giving {2, 2, 4}. Output element 8 starts the entry
    // for index 11, which is 11 * 4 = 44.
    const auto rows = mil.op("gather", {{"x", table}, {"indices", "i"}, {"axis", mil.integer(0)}}, "fp16", {2, 2, 4});
    // Axis -1 is the last one, so each row gives its columns 3 and 0 in that order: 3, 0, then 7,
    // 4.
    const auto columns =
        mil.op("gather", {{"x", table}, {"indices", mil.integers({3, 0})}, {"axis", mil.integer(-1)}}, "fp16", {12, 2});
    // With one batch dimension, row n of the indices applies to row n of the data: column 2 of the
    // first row is 2 and column 0 of the second is 3.
    const auto batched = mil.op("gather",
                                {{"x", mil.constant("fp32", {2, 3}, counting(6))},
                                 {"indices", mil.constant("int32", {2, 1}, {2, 0})},
                                 {"axis", mil.integer(1)},
                                 {"batch_dims", mil.integer(1)}},
                                "fp32", {2, 1});
    // Here the indices have the rank of the data and pick one element each: columns 2 and 0 of the
    // first row, column 1 twice of the second.
    const auto along = mil.op("gather_along_axis",
                              {{"x", mil.constant("fp32", {2, 3}, counting(6))},
                               {"indices", mil.constant("int32", {2, 2}, {2, 0, 1, 1})},
                               {"axis", mil.integer(1)}},
                              "fp32", {2, 2});
    // Each index row is a full coordinate: (11, 3) is 47 and (0, 1) is 1.
    const auto nd =
        mil.op("gather_nd", {{"x", table}, {"indices", mil.constant("int32", {2, 2}, {11, 3, 0, 1})}}, "fp16", {2});
    mil.returns({rows, columns, batched, along, nd});
    const auto outputs = predict(bundles_.write(mil), {{"i", array("int32", {2, 2}, {5, 0, 11, 1})}});
    const auto r = elements(*outputs.at(rows));
    EXPECT_EQ(std::vector<double>(r.begin(), r.begin() + 4), (std::vector<double>{20, 21, 22, 23}));
    EXPECT_EQ(r[8], 44);
    EXPECT_EQ(outputs.at(rows)->dataType(), platform::coreml::MLMultiArrayDataType::float16);
    const auto c = elements(*outputs.at(columns));
    EXPECT_EQ(std::vector<double>(c.begin(), c.begin() + 4), (std::vector<double>{3, 0, 7, 4}));
    EXPECT_EQ(elements(*outputs.at(batched)), (std::vector<double>{2, 3}));
    EXPECT_EQ(elements(*outputs.at(along)), (std::vector<double>{2, 0, 4, 4}));
    EXPECT_EQ(elements(*outputs.at(nd)), (std::vector<double>{47, 1}));
}

TEST_F(MilIndexingTest, NegativeAndOutOfRangeIndicesFollowTheOpset) {
    for (const auto* opset : {"ios16", "ios17"}) {
        SCOPED_TRACE(opset);
        MilWriter mil(opset);
        mil.input("i", "int32", {1});
        mil.returns(
            {mil.op("gather", {{"x", mil.constant("fp32", {3}, {10, 20, 30})}, {"indices", "i"}}, "fp32", {1})});
        // Written once, outside the checks, so a failure to write the bundle can't pass for the
        // expected refusal of an index.
        const auto bundle = bundles_.write(mil);
        EXPECT_EQ(elements(*predictOne(bundle, {{"i", array("int32", {1}, {2})}})), (std::vector<double>{30}));
        // Under ios16, -1 counts from the end and reads the last element; under ios17 the same
        // index is refused.
        if (std::string(opset) == "ios16") {
            EXPECT_EQ(elements(*predictOne(bundle, {{"i", array("int32", {1}, {-1})}})), (std::vector<double>{30}));
        } else {
            EXPECT_THROW(predictOne(bundle, {{"i", array("int32", {1}, {-1})}}), platform::PlatformError);
        }
        // A try block gives access to the message, which has to name the index and the size. If
        // nothing is thrown, ADD_FAILURE reports it; another exception type leaves the test and
        // fails it.
        try {
            predictOne(bundle, {{"i", array("int32", {1}, {3})}});
            ADD_FAILURE() << "an index past the end was used";
        } catch (const platform::PlatformError& error) {
            EXPECT_NE(error.localizedDescription().find("takes the index 3 for a dimension of size 3"),
                      std::string::npos);
        }
    }
}

// Index 1 occurs twice, so the results show how a mode combines repeated updates and not just how
// it treats the old value.
TEST_F(MilIndexingTest, ScatterModes) {
    // data [1, 0, 2, 3]; updates 5 and 7 go to index 1, 2 to index 3.
    const struct {
        const char* mode; // none: the default, which adds
        // At index 1, adding gives 0 + 5 + 7 = 12, update keeps the later 7, mul stays at 0 and
        // max gives 7. At index 3 the old value 3 meets 2, giving 5, 2, 6 and 3.
        std::vector<double> result;
    } cases[] = {
        {nullptr, {1, 12, 2, 5}},
        {"update", {1, 7, 2, 2}},
        {"mul", {1, 0, 2, 6}},
        {"max", {1, 7, 2, 3}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.mode ? each.mode : "default");
        MilWriter mil;
        mil.input("data", "fp32", {4});
        MilWriter::Arguments arguments{
            {"data", "data"}, {"indices", mil.integers({1, 3, 1})}, {"updates", mil.constant("fp32", {3}, {5, 2, 7})}};
        // For the default case the argument is left out altogether.
        if (each.mode) arguments.emplace_back("mode", mil.text(each.mode));
        mil.returns({mil.op("scatter", arguments, "fp32", {4})});
        EXPECT_EQ(elements(*predictOne(bundles_.write(mil), {{"data", array("fp32", {4}, {1, 0, 2, 3})}})),
                  each.result);
    }
    MilWriter mil;
    mil.input("data", "fp32", {2, 3});
    // Row 0 has its column 2 set to 10 and row 1 its column 0 set to 20; the other elements keep
    // their values.
    const auto along = mil.op("scatter_along_axis",
                              {{"data", "data"},
                               {"indices", mil.constant("int32", {2, 1}, {2, 0})},
                               {"updates", mil.constant("fp32", {2, 1}, {10, 20})},
                               {"axis", mil.integer(1)},
                               {"mode", mil.text("update")}},
                              "fp32", {2, 3});
    // An index with one coordinate selects the whole row 1. No mode is given, so the ones are
    // added to it: 3, 4, 5 become 4, 5, 6.
    const auto nd = mil.op("scatter_nd",
                           {{"data", "data"},
                            {"indices", mil.constant("int32", {1, 1}, {1})},
                            {"updates", mil.constant("fp32", {1, 3}, {1, 1, 1})}},
                           "fp32", {2, 3});
    mil.returns({along, nd});
    const auto outputs = predict(bundles_.write(mil), {{"data", array("fp32", {2, 3}, counting(6))}});
    EXPECT_EQ(elements(*outputs.at(along)), (std::vector<double>{0, 1, 10, 20, 4, 5}));
    EXPECT_EQ(elements(*outputs.at(nd)), (std::vector<double>{0, 1, 2, 4, 5, 6}));
}
