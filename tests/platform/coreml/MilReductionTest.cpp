/*
 * Checks the operations that reduce, normalize, accumulate or order the values along an axis. The
 * first test runs a table of reductions against a table of axis layouts, with referenceReduce
 * collecting each group of elements by brute force and handing it to the formula under test. The
 * other two tests use small inputs whose results can be worked out by hand, with ties placed on
 * purpose among the values. Each program is written into the fixture's folder and predicted from
 * there.
 */
#include "tests/support/MilBundle.hpp"
#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

using namespace testsupport::mil;
using testsupport::elements;
using Shape = std::vector<std::int64_t>;

namespace {

class MilReductionTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so no two tests share this folder
    // object.
    BundleFolder bundles_;
};

// x[a, b, c] of a [2, 3, 4] tensor, reduced over the axes flagged in `reduced` into a vector of
// the kept positions in row-major order, by `reduce` over each group's values.
std::vector<double> referenceReduce(const std::vector<double>& x, std::array<bool, 3> reduced,
                                    const std::function<double(const std::vector<double>&)>& reduce) {
    const int dims[3] = {2, 3, 4};
    std::vector<double> out;
    // A reduced axis has a single output position and a kept axis its full size. Reducing axes 0
    // and 2 therefore gives 3 groups of 2 * 4 = 8 values.
    for (int a = 0; a < (reduced[0] ? 1 : 2); ++a)
        for (int b = 0; b < (reduced[1] ? 1 : 3); ++b)
            for (int c = 0; c < (reduced[2] ? 1 : 4); ++c) {
                std::vector<double> group;
                for (int i = 0; i < dims[0]; ++i)
                    for (int j = 0; j < dims[1]; ++j)
                        for (int k = 0; k < dims[2]; ++k) {
                            // The row-major position: x[1, 2, 3] is at (1 * 3 + 2) * 4 + 3 = 23,
                            // the last element.
                            const int at = (i * 3 + j) * 4 + k;
                            // An element belongs to the group when its coordinates on the kept
                            // axes match; on a reduced axis every coordinate is accepted.
                            if ((reduced[0] || i == a) && (reduced[1] || j == b) && (reduced[2] || k == c))
                                group.push_back(x[static_cast<std::size_t>(at)]);
                        }
                out.push_back(reduce(group));
            }
    return out;
}

} // namespace

TEST_F(MilReductionTest, ReductionsOverAnyAxes) {
    // The 0.0 makes the accumulation run in double; an integer 0 would cut off the fraction at
    // every addition.
    const auto sum = [](const std::vector<double>& g) { return std::accumulate(g.begin(), g.end(), 0.0); };
    const struct {
        const char* kind;
        std::function<double(const std::vector<double>&)> reference;
    } reductions[] = {
        {"reduce_sum", sum},
        {"reduce_mean", [&](const std::vector<double>& g) { return sum(g) / static_cast<double>(g.size()); }},
        {"reduce_max", [](const std::vector<double>& g) { return *std::max_element(g.begin(), g.end()); }},
        {"reduce_prod",
         [](const std::vector<double>& g) { return std::accumulate(g.begin(), g.end(), 1.0, std::multiplies<>()); }},
        {"reduce_l2_norm",
         [](const std::vector<double>& g) {
             double s = 0;
             for (auto v : g)
                 s += v * v;
             return std::sqrt(s);
         }},
        {"reduce_log_sum_exp",
         [](const std::vector<double>& g) {
             double s = 0;
             for (auto v : g)
                 s += std::exp(v);
             return std::log(s);
         }},
    };
    // axes as written, the same as flags, keep_dims, the result's shape
    const struct {
        // `axes` is passed to the program and may count from the end, while the reference reads
        // only the flags, so the two must name the same axes: -1 goes with the third flag.
        std::vector<std::int64_t> axes;
        std::array<bool, 3> reduced;
        // keep_dims changes the shape and not the values: axes 0 and 2 give {1, 3, 1} instead of
        // {3}, and the reference list is the same for both.
        bool keep;
        Shape shape;
    } layouts[] = {
        {{-1}, {false, false, true}, false, {2, 3}},
        {{0, 2}, {true, false, true}, true, {1, 3, 1}},
        {{1}, {false, true, false}, false, {2, 4}},
    };
    for (const auto* type : {"fp32", "fp16"}) {
        // The reference values are read back from this very array, so for fp16 they already carry
        // the rounding that the operation sees.
        const auto input = array(type, {2, 3, 4}, ramp(24, 1.2));
        const auto x = elements(*input);
        for (const auto& reduction : reductions) {
            for (const auto& layout : layouts) {
                SCOPED_TRACE(std::string(type) + " " + reduction.kind + " over " + std::to_string(layout.axes[0]));
                MilWriter mil;
                mil.input("x", type, {2, 3, 4});
                mil.returns(
                    {mil.op(reduction.kind,
                            {{"x", "x"}, {"axes", mil.integers(layout.axes)}, {"keep_dims", mil.flag(layout.keep)}},
                            type, layout.shape)});
                const auto result = predictOne(bundles_.write(mil), {{"x", input}});
                EXPECT_EQ(result->shape(), layout.shape);
                // The wider tolerance leaves room for the rounding that builds up while a group of
                // up to 8 values is folded into one.
                expectClose(elements(*result), referenceReduce(x, layout.reduced, reduction.reference),
                            4 * tolerance(type));
            }
        }
    }
}

TEST_F(MilReductionTest, ArgmaxSoftmaxAndCumsum) {
    MilWriter mil;
    mil.input("x", "fp32", {2, 3});
    const auto argmax = mil.op("reduce_argmax", {{"x", "x"}, {"axis", mil.integer(1)}}, "int32", {2});
    const auto softmax = mil.op("softmax", {{"x", "x"}, {"axis", mil.integer(0)}}, "fp32", {2, 3});
    const auto alongRows = mil.op("softmax", {{"x", "x"}, {"axis", mil.integer(-1)}}, "fp32", {2, 3});
    // With both flags set, each position gets the sum of the elements after it: [1, 5, 5] gives
    // 10, 5, 0 and [-1, 0, -3] gives -3, -3, 0.
    const auto cumsum = mil.op(
        "cumsum", {{"x", "x"}, {"axis", mil.integer(1)}, {"exclusive", mil.flag(true)}, {"reverse", mil.flag(true)}},
        "fp32", {2, 3});
    mil.returns({argmax, softmax, alongRows, cumsum});
    const auto outputs = predict(bundles_.write(mil), {{"x", array("fp32", {2, 3}, {1, 5, 5, -1, 0, -3})}});
    EXPECT_EQ(elements(*outputs.at(argmax)), (std::vector<double>{1, 1})); // ties go to the first
    // Softmax down each column of [[1, 5, 5], [-1, 0, -3]]: the top entry is σ(difference).
    const auto sigma = [](double v) { return 1 / (1 + std::exp(-v)); };
    // The column differences are 1 - (-1) = 2, 5 - 0 = 5 and 5 - (-3) = 8. Each lower entry is
    // what remains to 1.
    expectClose(elements(*outputs.at(softmax)),
                {sigma(2), sigma(5), sigma(8), 1 - sigma(2), 1 - sigma(5), 1 - sigma(8)}, 1e-6);
    const auto rowOf = [](double a, double b, double c) {
        const double total = std::exp(a) + std::exp(b) + std::exp(c);
        return std::vector<double>{std::exp(a) / total, std::exp(b) / total, std::exp(c) / total};
    };
    // The result is row-major, so the second row's values follow the first row's.
    auto rows = rowOf(1, 5, 5);
    const auto second = rowOf(-1, 0, -3);
    rows.insert(rows.end(), second.begin(), second.end());
    expectClose(elements(*outputs.at(alongRows)), rows, 1e-6);
    EXPECT_EQ(elements(*outputs.at(cumsum)), (std::vector<double>{10, 5, 0, -3, -3, 0}));
}

TEST_F(MilReductionTest, TopkAndArgsortAreStable) {
    MilWriter mil;
    mil.input("x", "fp32", {2, 5});
    // In the first row the two 3s sit at indices 0 and 2 and must come out in that order after the
    // 7. In the second row the zeros at 0, 1 and 3 compete for the last place, and index 0 wins.
    const auto top = mil.ops("topk", {{"x", "x"}, {"k", mil.integer(3)}, {"axis", mil.integer(-1)}},
                             {"tensor<fp32, [2, 3]>", "tensor<int32, [2, 3]>"});
    // k equals the length of axis 0, so this sorts each column upwards: column 0 holds 3 and 0 and
    // gives indices 1, 0. Only the indices are returned.
    const auto low =
        mil.ops("topk", {{"x", "x"}, {"k", mil.integer(2)}, {"axis", mil.integer(0)}, {"ascending", mil.flag(true)}},
                {"tensor<fp32, [2, 5]>", "tensor<int32, [2, 5]>"});
    // Without an `ascending` argument the order is from largest to smallest; the tied zeros of the
    // second row keep their order 0, 1, 3.
    const auto order = mil.op("argsort", {{"x", "x"}, {"axis", mil.integer(1)}}, "int32", {2, 5});
    mil.returns({top[0], top[1], low[1], order});
    const auto outputs = predict(bundles_.write(mil), {{"x", array("fp32", {2, 5}, {3, 1, 3, 7, -2, 0, 0, 9, 0, 1})}});
    EXPECT_EQ(elements(*outputs.at(top[0])), (std::vector<double>{7, 3, 3, 9, 1, 0}));
    EXPECT_EQ(elements(*outputs.at(top[1])), (std::vector<double>{3, 0, 2, 2, 4, 0}));
    EXPECT_EQ(elements(*outputs.at(low[1])), (std::vector<double>{1, 1, 0, 1, 0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(elements(*outputs.at(order)), (std::vector<double>{3, 0, 2, 1, 4, 2, 4, 0, 1, 3}));
}
