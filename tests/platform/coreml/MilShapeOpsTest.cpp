/*
 * Checks the operations that cut, join, reorder, pad, tile and view tensors, mostly on an input
 * holding 0, 1, 2, ..., so that an output value tells which element it came from. The fixture's
 * `run` predicts a program with one result, while tests with more inputs or results write their
 * own. runOnPool instead parses a program's text and runs its function directly on a pool of a
 * given size, so that one test can compare one thread with four. Later tests cover shapes and
 * bounds computed during a call, values that share a buffer with the value they view, and tiles of
 * constants.
 */
#include "platform/accelerate/ComputePool.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/coreml/mlprogram/MilFunction.hpp"
#include "platform/coreml/mlprogram/MilParser.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace testsupport::mil;
using testsupport::elements;
using Shape = std::vector<std::int64_t>;

namespace {

class MilShapeOpsTest : public ::testing::Test {
protected:
    // Runs `body` on an input "x" of `shape` holding 0, 1, 2, ... and gives the one result.
    std::shared_ptr<platform::coreml::MLMultiArray> run(const Shape& shape,
                                                        const std::function<std::string(MilWriter&)>& body,
                                                        const std::string& opset = "ios18",
                                                        const std::string& type = "fp32") {
        MilWriter mil(opset);
        mil.input("x", type, shape);
        // `body` adds its operations to the writer and gives the name of the value to return. It
        // may refer to "x" because the input is declared before it runs.
        mil.returns({body(mil)});
        return predictOne(bundles_.write(mil), {{"x", array(type, shape, counting(countOf(shape)))}});
    }

    BundleFolder bundles_;
};

// Runs the program's only function on a pool of `threads` threads with its input holding 0, 1,
// 2, ... and gives its results in order.
std::vector<std::vector<double>> runOnPool(const MilWriter& mil, const Shape& shape, int threads) {
    namespace mlprogram = platform::coreml::mlprogram;
    // Any request for a weight file throws, so a program can run here only if it asks for none.
    struct NoBlobs : mlprogram::BlobResolver {
        std::shared_ptr<const mlprogram::WeightBlobFile> file(const std::string&) override {
            throw std::logic_error("no blobs");
        }
    } blobs;
    const auto program = mlprogram::parseMil(mil.text(), "model.mil");
    // The pool, the program and the resolver are declared before the function, so they are
    // destroyed after it. The same pool serves both for building the function and for running it.
    platform::accelerate::ComputePool pool(threads);
    const mlprogram::MilFunction function(program.functions[0], "model.mil", blobs, {}, pool);
    std::vector<std::vector<double>> results;
    // The call takes the input shapes, a callback that fills an input and a callback that receives
    // an output together with its index.
    function.run(
        {shape},
        [](std::size_t, mlprogram::MilTensor& x) {
            for (std::int64_t i = 0; i < x.count(); ++i) {
                // The integer tests store int32 elements, so the fill must go through the accessor
                // that fits the storage.
                if (x.storage() == mlprogram::MilTensor::Storage::int32)
                    x.ints()[i] = static_cast<std::int32_t>(i);
                else
                    x.floats()[i] = static_cast<float>(i);
            }
        },
        [&](std::size_t output, const mlprogram::MilTensor& value) {
            // Growing the list to the given index lets outputs arrive in any order: output 2
            // coming first makes room for three. The values are copied out during the callback.
            results.resize(std::max(results.size(), output + 1));
            for (std::int64_t i = 0; i < value.count(); ++i)
                results[output].push_back(value.at(i));
        },
        {}, pool);
    return results;
}

// A shape around one of its axes: the elements before it, its length and the elements after it.
struct Around {
    // Each product starts at 1, so an axis with nothing before or after it gets 1 there. Shape {3,
    // 2, 22001} around axis 1 gives outer 3, length 2 and inner 22001.
    std::int64_t outer = 1, length = 1, inner = 1;
    Around(const Shape& shape, std::size_t axis) {
        for (std::size_t d = 0; d < shape.size(); ++d)
            (d < axis ? outer : d == axis ? length : inner) *= shape[d];
    }
};

} // namespace

TEST_F(MilShapeOpsTest, ReshapeZerosFollowTheOpset) {
    // In the first case the 0 copies 2 and the -1 becomes 24 / (2 * 2) = 6. In the second, aligned
    // from the right, the last 0 copies 50, the other 0 has no input dimension opposite it and
    // becomes 1, and the -1 becomes 100 / 50 = 2.
    const struct {
        const char* opset;
        Shape input;
        std::vector<std::int64_t> target;
        Shape result;
    } cases[] = {
        {"ios16", {2, 3, 4}, {0, -1, 2}, {2, 6, 2}},      // a 0 copies the dim at its position
        {"ios17", {2, 50}, {1, 0, -1, 0}, {1, 1, 2, 50}}, // a 0 copies from the right, or is 1
        {"ios18", {2, 3, 4}, {-1, 4}, {6, 4}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.opset);
        const auto result = run(
            each.input,
            [&](MilWriter& mil) {
                return mil.op("reshape", {{"x", "x"}, {"shape", mil.integers(each.target)}}, "fp32", each.result);
            },
            each.opset);
        EXPECT_EQ(result->shape(), each.result);
        // A reshape moves no element, so the values still count up from 0.
        EXPECT_EQ(elements(*result), counting(static_cast<std::size_t>(result->count())));
    }
}

TEST_F(MilShapeOpsTest, TransposeConcatSplitAndStack) {
    // With this perm, output axis 0 is input axis 2. The element probed below is out[1, 1, 2], at
    // index 11, and must be x[1, 2, 1], which is 21.
    const auto transposed = run({2, 3, 4}, [](MilWriter& mil) {
        return mil.op("transpose", {{"x", "x"}, {"perm", mil.integers({2, 0, 1})}}, "fp32", {4, 2, 3});
    });
    // out[i, j, k] = x[j, k, i]
    EXPECT_EQ(elements(*transposed)[1 * 6 + 1 * 3 + 2], 1 * 12 + 2 * 4 + 1);

    // Joining along the last axis works row by row: [0, 1] appears three times before [2, 3]
    // begins.
    const auto joined = run({2, 2}, [](MilWriter& mil) {
        return mil.op("concat", {{"values", "(x, x, x)"}, {"axis", mil.integer(-1)}, {"interleave", mil.flag(false)}},
                      "fp32", {2, 6});
    });
    EXPECT_EQ(elements(*joined), (std::vector<double>{0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3}));
    // Interleaving takes one row from each operand in turn. The second operand is x times 10, so
    // the tens show which rows came from it.
    const auto interleaved = run({2, 2}, [](MilWriter& mil) {
        const auto doubled = mil.op("mul", {{"x", "x"}, {"y", mil.real(10)}}, "fp32", {2, 2});
        return mil.op("concat",
                      {{"values", "(x, " + doubled + ")"}, {"axis", mil.integer(0)}, {"interleave", mil.flag(true)}},
                      "fp32", {4, 2});
    });
    EXPECT_EQ(elements(*interleaved), (std::vector<double>{0, 1, 0, 10, 2, 3, 20, 30}));

    MilWriter mil;
    mil.input("x", "fp32", {2, 5});
    // Each row of five is cut after its first element, so the pieces are [0], [5] and [1 ... 4],
    // [6 ... 9].
    const auto parts = mil.ops("split", {{"x", "x"}, {"axis", mil.integer(1)}, {"split_sizes", mil.integers({1, 4})}},
                               {"tensor<fp32, [2, 1]>", "tensor<fp32, [2, 4]>"});
    const auto stacked = mil.op("stack", {{"values", "(x, x)"}, {"axis", mil.integer(1)}}, "fp32", {2, 2, 5});
    mil.returns({parts[0], parts[1], stacked});
    const auto outputs = predict(bundles_.write(mil), {{"x", array("fp32", {2, 5}, counting(10))}});
    EXPECT_EQ(elements(*outputs.at(parts[0])), (std::vector<double>{0, 5}));
    EXPECT_EQ(elements(*outputs.at(parts[1])), (std::vector<double>{1, 2, 3, 4, 6, 7, 8, 9}));
    // In the {2, 2, 5} result, index 5 is [0, 1, 0], the start of the second copy of row 0, and
    // index 10 is [1, 0, 0], the start of row 1.
    EXPECT_EQ(elements(*outputs.at(stacked))[5], 0); // stack adds an axis: [x0, x0, x1, x1]
    EXPECT_EQ(elements(*outputs.at(stacked))[10], 5);
}

// Along every axis, on one thread and on several, a split in pieces of one, of odd and of longer
// lengths, the concat of those pieces in another order, an interleaved concat and a stack at every
// position put every element where index arithmetic says: for runs of a single element (the
// last axis, a stack after it), for short and for long runs, for many rows and for a few long
// ones, in float and integer tensors.
TEST_F(MilShapeOpsTest, SplitsConcatsAndStacksAlongEveryAxisPutEveryElementInPlace) {
    // The largest tensor has 3 * 2 * 22001 elements, so values stay at or below 132005. An fp32
    // holds these whole numbers exactly, which allows a comparison without tolerance.
    const struct {
        Shape shape;
        const char* type;
    } cases[] = {{{2, 3, 5}, "fp32"},     {{40001, 2}, "fp32"}, {{3, 2, 22001}, "fp32"},
                 {{1, 44001, 3}, "fp32"}, {{7, 3, 9}, "int32"}, {{20011, 2}, "int32"}};
    for (const auto& c : cases) {
        const auto rank = c.shape.size();
        for (std::size_t d = 0; d < rank; ++d) {
            SCOPED_TRACE(testing::Message() << c.type << " " << testing::PrintToString(c.shape) << " along axis " << d);
            const auto length = c.shape[d];
            // The pieces are 1, then half of what is left, then the remainder: length 5 gives 1,
            // 2, 2 and length 40001 gives 1, 20000, 20000. Lengths 2 and 1 give two pieces and one
            // piece of size 1, so no piece is empty.
            std::vector<std::int64_t> sizes{1};
            if (length >= 3) sizes.push_back((length - 1) / 2);
            if (length >= 2) sizes.push_back(length - std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0}));
            // Running sums of the sizes: pieces of 1, 2, 2 start at 0, 1, 3 along the axis.
            std::vector<std::int64_t> starts(sizes.size(), 0);
            for (std::size_t j = 1; j < sizes.size(); ++j)
                starts[j] = starts[j - 1] + sizes[j - 1];

            MilWriter mil;
            const auto x = mil.input("x", c.type, c.shape);
            // The factor is written in the tensor's own type, as two of the cases hold int32.
            const auto minusOne = std::string(c.type) == "int32" ? mil.integer(-1) : mil.real(-1);
            // The second operand of the joins below is x with its sign turned, so a value's sign
            // tells which operand it came from and its size tells the position.
            const auto negated = mil.op("mul", {{"x", x}, {"y", minusOne}}, c.type, c.shape);
            std::string both = "(";
            both.append(x).append(", ").append(negated).append(")");
            std::vector<std::string> types, returned;
            std::vector<Shape> pieceShapes;
            for (const auto size : sizes) {
                pieceShapes.push_back(c.shape);
                pieceShapes.back()[d] = size;
                types.push_back(tensorType(c.type, pieceShapes.back()));
            }
            // The split names its axis from the end (axis 0 of three is -3), while the concats and
            // stacks count from the front, so both notations are used for the same axis.
            const auto pieces =
                mil.ops("split",
                        {{"x", x},
                         {"axis", mil.integer(static_cast<std::int64_t>(d) - static_cast<std::int64_t>(rank))},
                         {"split_sizes", mil.integers(sizes)}},
                        types);
            // Each piece is returned under a name of its own, while the concat below goes on
            // reading the piece itself.
            for (std::size_t j = 0; j < pieces.size(); ++j)
                returned.push_back(mil.named("piece" + std::to_string(j), pieces[j], c.type, pieceShapes[j]));
            std::string reversed;
            // j is unsigned, so it is tested before it is decreased: three pieces are visited as
            // 2, 1, 0 and the loop ends without a step below zero.
            for (auto j = pieces.size(); j-- > 0;)
                reversed += (reversed.empty() ? "" : ", ") + pieces[j];
            returned.push_back(mil.op("concat",
                                      {{"values", "(" + reversed + ")"},
                                       {"axis", mil.integer(static_cast<std::int64_t>(d))},
                                       {"interleave", mil.flag(false)}},
                                      c.type, c.shape));
            auto doubled = c.shape;
            doubled[d] *= 2;
            returned.push_back(mil.op(
                "concat",
                {{"values", both}, {"axis", mil.integer(static_cast<std::int64_t>(d))}, {"interleave", mil.flag(true)}},
                c.type, doubled));
            auto stacked = c.shape;
            // The stack adds an axis of length 2 at position d: {2, 3, 5} stacked at 1 becomes {2,
            // 2, 3, 5}.
            stacked.insert(stacked.begin() + static_cast<std::ptrdiff_t>(d), 2);
            returned.push_back(mil.op("stack", {{"values", both}, {"axis", mil.integer(static_cast<std::int64_t>(d))}},
                                      c.type, stacked));
            if (d + 1 == rank) { // a stack after the last axis: runs of one element
                auto after = c.shape;
                after.push_back(2);
                returned.push_back(mil.op("stack",
                                          {{"values", both}, {"axis", mil.integer(static_cast<std::int64_t>(rank))}},
                                          c.type, after));
            }
            mil.returns(returned);

            // x holds its own indices, negated their negatives.
            const Around around(c.shape, d);
            // The value of x in outer block o, at position k of the axis, i elements further on.
            // For {2, 3, 5} along axis 1, xAt(1, 1, 2) is (1 * 3 + 1) * 5 + 2 = 22. i may run past
            // one inner block, since the next position follows directly.
            const auto xAt = [&](std::int64_t o, std::int64_t k, std::int64_t i) {
                return static_cast<double>((o * around.length + k) * around.inner + i);
            };
            // The order must be that of `returned`: the pieces, the reversed concat, the
            // interleaved concat, the stack at d and, for the last axis, the stack after it.
            std::vector<std::vector<double>> expected(pieces.size() + 2);
            // Room for the stacks is reserved before the references are taken, so the emplace_back
            // calls below do not move the lists they refer to.
            expected.reserve(pieces.size() + 4);
            auto& reordered = expected[pieces.size()];
            auto& interleaved = expected[pieces.size() + 1];
            for (std::int64_t o = 0; o < around.outer; ++o) {
                // Within one outer block a piece is a single unbroken run of sizes[j] * inner
                // elements, beginning at its start along the axis.
                for (std::size_t j = 0; j < pieces.size(); ++j) {
                    for (std::int64_t k = 0; k < sizes[j] * around.inner; ++k)
                        expected[j].push_back(xAt(o, starts[j], k));
                }
                for (auto j = pieces.size(); j-- > 0;) { // the concat takes the pieces last first
                    for (std::int64_t k = 0; k < sizes[j] * around.inner; ++k)
                        reordered.push_back(xAt(o, starts[j], k));
                }
                // Interleaving alternates after each position of the axis: one inner block of x,
                // then the same block negated. At element 0 the expected negative is -0.0, which
                // compares equal to 0.
                for (std::int64_t k = 0; k < around.length; ++k) {
                    for (const double sign : {1.0, -1.0})
                        for (std::int64_t i = 0; i < around.inner; ++i)
                            interleaved.push_back(sign * xAt(o, k, i));
                }
            }
            // Stacks at axis d, and after the last axis.
            for (auto axis = d; axis <= (d + 1 == rank ? rank : d); ++axis) {
                // `before` counts the blocks ahead of the new axis and `after` the elements in
                // each. For {2, 3, 5}, a stack at 1 has 2 blocks of 15 and a stack at 3 has 30
                // blocks of a single element.
                const auto before =
                    std::accumulate(c.shape.begin(), c.shape.begin() + static_cast<std::ptrdiff_t>(axis),
                                    std::int64_t{1}, std::multiplies<>());
                const auto after = static_cast<std::int64_t>(countOf(c.shape)) / before;
                auto& stack = expected.emplace_back();
                for (std::int64_t o = 0; o < before; ++o) {
                    for (const double sign : {1.0, -1.0})
                        for (std::int64_t i = 0; i < after; ++i)
                            stack.push_back(sign * static_cast<double>(o * after + i));
                }
            }
            for (const int threads : {1, 4}) {
                const auto results = runOnPool(mil, c.shape, threads);
                // This must stop the test, as the loop below indexes `expected` by the number of
                // results.
                ASSERT_EQ(results.size(), expected.size());
                for (std::size_t k = 0; k < results.size(); ++k)
                    EXPECT_TRUE(results[k] == expected[k]) << "result " << k << " on " << threads << " threads";
            }
        }
    }
}

TEST_F(MilShapeOpsTest, ExpandSqueezeTileAndPad) {
    // The axes count in the result's shape: with rank 3, 0 and -1 are its first and last
    // dimensions, and the 3 moves to the middle.
    EXPECT_EQ(run({3},
                  [](MilWriter& mil) {
                      return mil.op("expand_dims", {{"x", "x"}, {"axes", mil.integers({0, -1})}}, "fp32", {1, 3, 1});
                  })
                  ->shape(),
              (Shape{1, 3, 1}));
    // An axis listed for squeeze whose size is not 1 stays.
    EXPECT_EQ(run({1, 3, 1},
                  [](MilWriter& mil) {
                      // Axis 0 is listed and has size 1, so it goes; axis 1 is listed but holds 3
                      // and stays; axis 2 has size 1 but is not listed, so it stays too.
                      return mil.op("squeeze", {{"x", "x"}, {"axes", mil.integers({0, 1})}}, "fp32", {3, 1});
                  })
                  ->shape(),
              (Shape{3, 1}));
    EXPECT_EQ(elements(*run({2},
                            [](MilWriter& mil) {
                                return mil.op("tile", {{"x", "x"}, {"reps", mil.integers({3})}}, "fp32", {6});
                            })),
              (std::vector<double>{0, 1, 0, 1, 0, 1}));
    // `pad` holds a pair of counts, before and after, for each dimension: none for the rows, 2 and
    // 1 for the columns. Reflecting does not repeat the edge, so 0, 1, 2 gets 2, 1 in front and 1
    // behind, whereas replicating repeats the edge itself.
    const struct {
        const char* mode;
        std::vector<double> row; // the padded first row of [[0, 1, 2], [3, 4, 5]] by pad [0, 0, 2, 1]
    } modes[] = {
        {"constant", {9, 9, 0, 1, 2, 9}},
        {"reflect", {2, 1, 0, 1, 2, 1}},
        {"replicate", {0, 0, 0, 1, 2, 2}},
    };
    for (const auto* type : {"fp32", "fp16"}) {
        for (const auto& each : modes) {
            SCOPED_TRACE(std::string(type) + " " + each.mode);
            const auto padded = run(
                {2, 3},
                [&](MilWriter& mil) {
                    // The constant 9 is passed in every mode, and a 9 in a reflected or replicated
                    // row would show that it was used where it should not be.
                    return mil.op("pad",
                                  {{"x", "x"},
                                   {"pad", mil.integers({0, 0, 2, 1})},
                                   {"mode", mil.text(each.mode)},
                                   {"constant_val", mil.real(9, type)}},
                                  type, {2, 6});
                },
                "ios18", type);
            // The result has two rows of 6; only the first is compared with the table.
            const auto values = elements(*padded);
            EXPECT_EQ(std::vector<double>(values.begin(), values.begin() + 6), each.row);
        }
    }
}

TEST_F(MilShapeOpsTest, SlicesFollowPythonSemantics) {
    // x is [4, 5] holding 0 ... 19.
    const struct {
        const char* what;
        // Negative bounds count from the end: in the first case -3 and -1 are rows 1 and 3, and
        // columns 1 to 4 by 2 are 1 and 3, giving 6, 8, 11, 13. Bounds that are out of range are
        // clamped, so columns -100 to 2 become 0 to 2.
        std::vector<std::int64_t> begin, end, stride;
        // A begin or end mask makes its bound be ignored. With a negative stride, a masked begin
        // starts at the last element and a masked end runs through the first, so rows by -2 are 3
        // and 1. The unmasked column end 0 is excluded, which leaves columns 4 to 1.
        std::vector<bool> beginMask, endMask, squeezeMask;
        // Squeezed axes are dropped from the shape. In "squeezed", column -1 is 4 and the end is
        // 0, so nothing is selected and the shape is {0}.
        Shape result;
        std::vector<double> values;
    } cases[] = {
        {"negative bounds", {-3, 1}, {-1, -1}, {1, 2}, {}, {}, {}, {2, 2}, {6, 8, 11, 13}},
        {"negative stride with masks",
         {0, 0},
         {0, 0},
         {-2, -1},
         {true, true},
         {true, false},
         {},
         {2, 4},
         {19, 18, 17, 16, 9, 8, 7, 6}},
        {"clamped bounds", {2, -100}, {100, 2}, {1, 1}, {}, {}, {}, {2, 2}, {10, 11, 15, 16}},
        {"squeezed", {1, -1}, {2, 0}, {1, 1}, {}, {}, {true, false}, {0}, {}},
        {"squeezed row",
         {-1, 0},
         {0, 0},
         {1, 1},
         {false, true},
         {false, true},
         {true, false},
         {5},
         {15, 16, 17, 18, 19}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const auto result = run({4, 5}, [&](MilWriter& mil) {
            MilWriter::Arguments arguments{{"x", "x"},
                                           {"begin", mil.integers(each.begin)},
                                           {"end", mil.integers(each.end)},
                                           {"stride", mil.integers(each.stride)}};
            // An empty mask is left out of the call, so those cases also check the operation
            // without that argument.
            if (!each.beginMask.empty()) arguments.emplace_back("begin_mask", mil.flags(each.beginMask));
            if (!each.endMask.empty()) arguments.emplace_back("end_mask", mil.flags(each.endMask));
            if (!each.squeezeMask.empty()) arguments.emplace_back("squeeze_mask", mil.flags(each.squeezeMask));
            return mil.op("slice_by_index", arguments, "fp32", each.result);
        });
        EXPECT_EQ(result->shape(), each.result);
        EXPECT_EQ(elements(*result), each.values);
    }
    EXPECT_EQ(elements(*run({4, 5},
                            [](MilWriter& mil) {
                                // A size of -1 takes everything from the begin to the end of the
                                // axis, here rows 2 and 3, with columns 3 and 4.
                                return mil.op(
                                    "slice_by_size",
                                    {{"x", "x"}, {"begin", mil.integers({2, 3})}, {"size", mil.integers({-1, 2})}},
                                    "fp32", {2, 2});
                            })),
              (std::vector<double>{13, 14, 18, 19}));
}

TEST_F(MilShapeOpsTest, SliceUpdateTakesBoundsComputedWhileRunning) {
    MilWriter mil;
    mil.input("x", "fp32", {3, 4});
    mil.input("row", "int32", {1});
    // `row` is an input, so the bounds [row, 1] to [row + 1, 3] get their values only during a
    // call and cannot be worked out when the program is loaded.
    const auto next = mil.op("add", {{"x", "row"}, {"y", mil.integers({1})}}, "int32", {1});
    const auto begin =
        mil.op("concat", {{"values", "(row, " + mil.integers({1}) + ")"}, {"axis", mil.integer(0)}}, "int32", {2});
    const auto end = mil.op(
        "concat", {{"values", "(" + next + ", " + mil.integers({3}) + ")"}, {"axis", mil.integer(0)}}, "int32", {2});
    const auto update = mil.constant("fp32", {2}, {-1, -2});
    // Squeezing the first axis makes the target region a plain vector of 2 elements, the shape of
    // `update`.
    mil.returns({mil.op(
        "slice_update",
        {{"x", "x"}, {"update", update}, {"begin", begin}, {"end", end}, {"squeeze_mask", mil.flags({true, false})}},
        "fp32", {3, 4})});
    // The bundle is written once and predicted from three times, so the bounds must be computed
    // anew for each call.
    const auto bundle = bundles_.write(mil);
    const auto x = array("fp32", {3, 4}, counting(12));
    // Row 2 starts at element 8, so columns 1 and 2 are elements 9 and 10, and the rest keeps its
    // count.
    auto values = elements(*predictOne(bundle, {{"x", x}, {"row", array("int32", {1}, {2})}}));
    EXPECT_EQ(values, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, -1, -2, 11}));
    values = elements(*predictOne(bundle, {{"x", x}, {"row", array("int32", {1}, {0})}}));
    EXPECT_EQ(values[1], -1);
    // Row 7 lies outside the three rows, and the call must fail with an error instead of writing
    // beyond the tensor.
    EXPECT_THROW(predictOne(bundle, {{"x", x}, {"row", array("int32", {1}, {7})}}), platform::PlatformError);
}

TEST_F(MilShapeOpsTest, ShapesFoldIntoTheValuesThatDependOnThem) {
    // A flexible input: shape, range_1d, fill and band_part are computed from the call's shape.
    MilWriter mil;
    // The -1 leaves the number of rows open until a call supplies it; the comments below call it
    // n.
    mil.input("x", "fp32", {-1, 3});
    const auto shape = mil.op("shape", {{"x", "x"}}, "int32", {2});
    // A scalar index removes the axis, so `rows` is the bare number n with an empty shape, as
    // range_1d takes it for its end.
    const auto rows =
        mil.op("gather", {{"x", shape}, {"indices", mil.integer(0)}, {"axis", mil.integer(0)}}, "int32", {});
    const auto positions =
        mil.op("range_1d", {{"end", rows}, {"start", mil.integer(0)}, {"step", mil.integer(1)}}, "int32", {-1});
    // [1, 1] is joined from two constants and then multiplied by n, which gives the dimensions [n,
    // n] for the fill.
    const auto square = mil.op(
        "concat", {{"values", "(" + mil.integers({1}) + ", " + mil.integers({1}) + ")"}, {"axis", mil.integer(0)}},
        "int32", {2});
    const auto dims = mil.op("mul", {{"x", square}, {"y", rows}}, "int32", {2});
    const auto ones = mil.op("fill", {{"shape", dims}, {"value", mil.real(1)}}, "fp32", {-1, -1});
    // A lower bound of -1 keeps everything below the diagonal, and an upper bound of 0 drops
    // everything above it.
    const auto lower =
        mil.op("band_part", {{"x", ones}, {"lower", mil.integer(-1)}, {"upper", mil.integer(0)}}, "fp32", {-1, -1});
    const auto hot = mil.op("one_hot",
                            {{"indices", positions},
                             {"one_hot_vector_size", mil.integer(4)},
                             {"on_value", mil.real(2)},
                             {"off_value", mil.real(0)}},
                            "fp32", {-1, 4});
    mil.returns({positions, lower, hot});
    const auto bundle = bundles_.write(mil);
    // One bundle serves both sizes, so a shape kept from the call with n = 2 would give wrong
    // results for n = 3.
    for (const std::int64_t n : {2, 3}) {
        SCOPED_TRACE(n);
        const auto outputs = predict(bundle, {{"x", array("fp32", {n, 3}, counting(static_cast<std::size_t>(3 * n)))}});
        EXPECT_EQ(elements(*outputs.at(positions)), counting(static_cast<std::size_t>(n)));
        EXPECT_EQ(outputs.at(lower)->shape(), (Shape{n, n}));
        EXPECT_EQ(elements(*outputs.at(lower))[1], 0);                           // above the diagonal
        EXPECT_EQ(elements(*outputs.at(lower))[static_cast<std::size_t>(n)], 1); // below it
        // Position 1 has its row of four at elements 4 to 7, with the on value in column 1.
        EXPECT_EQ(elements(*outputs.at(hot))[4 + 1], 2);
    }
}

// Reshapes, expand_dims and squeezes of computed values share their buffer: the buffer must stay
// the viewed value's while a view of it is read, though the value itself is read no more and the
// next result would otherwise be placed there.
TEST_F(MilShapeOpsTest, ViewsKeepTheBufferTheyShareUntilTheirLastRead) {
    MilWriter mil;
    const Shape flat{12}, grid{3, 4};
    const auto x = mil.input("x", "fp32", flat);
    // Only the reshape below reads this value by name; after that its buffer is reached solely
    // through the chain of views.
    const auto doubled = mil.op("mul", {{"x", x}, {"y", mil.real(2)}}, "fp32", flat);
    const auto rows = mil.op("reshape", {{"x", doubled}, {"shape", mil.integers(grid)}}, "fp32", grid);
    const auto widened =
        mil.op("expand_dims", {{"x", rows}, {"axes", mil.integers({0})}}, "fp32", {1, 3, 4}); // a view of a view
    const auto narrowed = mil.op("squeeze", {{"x", widened}, {"axes", mil.integers({0})}}, "fp32", grid);
    const auto shifted = mil.op("add", {{"x", x}, {"y", mil.real(100)}}, "fp32", flat); // placed after `doubled` dies
    const auto shiftedRows = mil.op("reshape", {{"x", shifted}, {"shape", mil.integers(grid)}}, "fp32", grid);
    // The views of `doubled` are read here, after `shifted` has been computed, so its buffer has
    // to last through that addition.
    const auto sum = mil.named("sum", "add", {{"x", narrowed}, {"y", shiftedRows}}, "fp32", grid);
    const auto input = mil.named("input", "reshape", {{"x", x}, {"shape", mil.integers(grid)}}, "fp32", grid);
    mil.returns({sum, input});
    auto results = predict(bundles_.write(mil), {{"x", array("fp32", flat, counting(12))}});

    // Each element is 2i + (i + 100), so element 5 is 115. Had `shifted` been placed over
    // `doubled`, both operands would be 105 and the sum 210.
    std::vector<double> expected(12);
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = 2.0 * static_cast<double>(i) + static_cast<double>(i) + 100;
    EXPECT_EQ(results["sum"]->shape(), grid);
    EXPECT_EQ(elements(*results["sum"]), expected);
    EXPECT_EQ(results["input"]->shape(), grid); // a result that views an input
    EXPECT_EQ(elements(*results["input"]), counting(12));
}

// A split whose pieces are runs of its input (the dimensions before its axis all 1) lets them
// share the input's buffer, each from its own start: an empty piece, a piece that is a result,
// a view of a piece, and a piece read after values placed once the split has run all keep their
// elements. A split along an axis with blocks before it copies.
TEST_F(MilShapeOpsTest, SplitPiecesShareTheirInputsBufferFromTheirOwnStart) {
    MilWriter mil;
    const Shape shape{1, 6, 4};
    const auto x = mil.input("x", "fp32", shape);
    // The split below reads a computed value and not the input, so its pieces share a buffer that
    // the program itself has to keep alive.
    const auto doubled = mil.op("mul", {{"x", x}, {"y", mil.real(2)}}, "fp32", shape);
    // Axis -2 is the axis of 6, with only a 1 before it. The sizes 0, 2 and 4 make pieces that
    // begin at elements 0, 0 and 8 of the shared buffer.
    const auto pieces =
        mil.ops("split", {{"x", doubled}, {"axis", mil.integer(-2)}, {"split_sizes", mil.integers({0, 2, 4})}},
                {tensorType("fp32", {1, 0, 4}), tensorType("fp32", {1, 2, 4}), tensorType("fp32", {1, 4, 4})});
    const auto head = mil.op("reshape", {{"x", pieces[1]}, {"shape", mil.integers({8})}}, "fp32", {8});
    // This value and `scaled` are placed while `head` is still waiting to be read by `late`, which
    // would come out wrong if either took over the first piece's elements.
    const auto shifted = mil.op("add", {{"x", pieces[2]}, {"y", mil.real(100)}}, "fp32", {1, 4, 4});
    const auto scaled = mil.named("scaled", "mul", {{"x", shifted}, {"y", mil.real(3)}}, "fp32", {1, 4, 4});
    const auto late = mil.named("late", "mul", {{"x", head}, {"y", mil.real(10)}}, "fp32", {8});
    // Six rows lie before this axis, so each half consists of two elements out of every four and
    // is not one run of x.
    const auto columns = mil.ops("split", {{"x", x}, {"axis", mil.integer(2)}, {"num_splits", mil.integer(2)}},
                                 {tensorType("fp32", {1, 6, 2}), tensorType("fp32", {1, 6, 2})});
    mil.returns({mil.named("empty", pieces[0], "fp32", {1, 0, 4}), mil.named("tail", pieces[2], "fp32", {1, 4, 4}),
                 scaled, late, mil.named("right", columns[1], "fp32", {1, 6, 2})});
    auto results = predict(bundles_.write(mil), {{"x", array("fp32", shape, counting(24))}});

    std::vector<double> tail, scaledValues, lateValues, right;
    // The last piece covers elements 8 to 23 of the doubled input. For i = 8 the tail is 16 and
    // `scaled` is (16 + 100) * 3 = 348.
    for (int i = 8; i < 24; ++i) {
        tail.push_back(2.0 * i);
        scaledValues.push_back((2.0 * i + 100) * 3);
    }
    // `late` is the doubled element times 10, so 20 for each step of i.
    for (int i = 0; i < 8; ++i)
        lateValues.push_back(20.0 * i);
    // The right half keeps columns 2 and 3 of each row, so row 1 gives 6 and 7.
    for (int row = 0; row < 6; ++row) {
        right.push_back(row * 4 + 2);
        right.push_back(row * 4 + 3);
    }
    EXPECT_EQ(results["empty"]->shape(), Shape({1, 0, 4}));
    EXPECT_EQ(elements(*results["tail"]), tail);
    EXPECT_EQ(elements(*results["scaled"]), scaledValues);
    EXPECT_EQ(elements(*results["late"]), lateValues);
    EXPECT_EQ(elements(*results["right"]), right);
}

// A tile of a constant that broadcasting operations read gives them the repeated values, whether
// the plan lets them broadcast the constant itself (repeats along dimensions of size 1 only) or
// must keep the tile: repeats of a longer dimension, an operand that would not widen the result
// to the tile's shape, a tile that is also a result.
TEST_F(MilShapeOpsTest, TilesOfConstantsGiveTheirReadersTheRepeatedValues) {
    const Shape shape{2, 3, 4};
    // The position of element i along the last and the middle axis.
    const auto last = [](std::size_t i) { return static_cast<double>(i % 4); };
    // Element 17 of {2, 3, 4} is [1, 1, 1]: 17 / 4 is 4 and 4 % 3 is 1, which drops the first
    // axis.
    const auto middle = [](std::size_t i) { return static_cast<double>(i / 4 % 3); };
    struct Case {
        const char* what;
        // Adds its operations to the writer and gives the name of the result, as the fixture's
        // `run` wants it.
        std::function<std::string(MilWriter&)> program;
        std::function<double(double, std::size_t)> expected; // of x[i] and i
    };
    // Each constant's dims times its reps must come to {2, 3, 4}, the shape declared here for the
    // tile.
    const auto tile = [](MilWriter& mil, const Shape& dims, const std::vector<double>& values, const Shape& reps) {
        return mil.op("tile", {{"x", mil.constant("fp32", dims, values)}, {"reps", mil.integers(reps)}}, "fp32",
                      {2, 3, 4});
    };
    const Case cases[] = {
        {"last axis",
         [&](MilWriter& mil) {
             // The repeats fall on the two dimensions of size 1, so the constant {1, 1, 4} would
             // broadcast to the same values by itself.
             return mil.op("mul", {{"x", "x"}, {"y", tile(mil, {1, 1, 4}, {1, 2, 3, 4}, {2, 3, 1})}}, "fp32", shape);
         },
         [&](double x, std::size_t i) { return x * (last(i) + 1); }},
        {"middle axis, tile first",
         [&](MilWriter& mil) {
             // The tile is the first operand here, and the repeats lie on both sides of the axis
             // that holds the values.
             return mil.op("add", {{"x", tile(mil, {1, 3, 1}, {10, 20, 30}, {2, 1, 4})}, {"y", "x"}}, "fp32", shape);
         },
         [&](double x, std::size_t i) { return x + 10.0 * (middle(i) + 1); }},
        {"a longer axis repeated",
         [&](MilWriter& mil) {
             // The last dimension of 2 is repeated to 4, giving 1, 2, 1, 2 in each row.
             // Broadcasting cannot stretch a 2 to a 4, so the repeated values themselves are
             // needed.
             return mil.op("mul", {{"x", "x"}, {"y", tile(mil, {1, 1, 2}, {1, 2}, {2, 3, 2})}}, "fp32", shape);
         },
         [&](double x, std::size_t i) { return x * (static_cast<double>(i % 2) + 1); }},
        {"an operand that does not widen",
         [&](MilWriter& mil) {
             // Both operands would be {1, 1, 4} without the tile, and the product would lose its
             // declared shape {2, 3, 4}.
             const auto product = mil.op("mul",
                                         {{"x", tile(mil, {1, 1, 4}, {1, 2, 3, 4}, {2, 3, 1})},
                                          {"y", mil.constant("fp32", {1, 1, 4}, {2, 2, 2, 2})}},
                                         "fp32", shape);
             return mil.op("add", {{"x", "x"}, {"y", product}}, "fp32", shape);
         },
         [&](double x, std::size_t i) { return x + 2.0 * (last(i) + 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // `run` feeds x[i] = i, so the loop below passes i both as the value and as the position.
        // In the last case element 6 gives 6 + 2 * (2 + 1) = 12.
        const auto values = elements(*run(shape, c.program));
        ASSERT_EQ(values.size(), countOf(shape));
        for (std::size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(values[i], c.expected(static_cast<double>(i), i)) << i;
    }
    // The tile is also a result.
    MilWriter mil;
    mil.input("x", "fp32", shape);
    // The tile is read by the subtraction and also returned, so its 24 repeated values must exist
    // as a tensor of their own.
    const auto tiled = tile(mil, {1, 1, 4}, {1, 2, 3, 4}, {2, 3, 1});
    mil.returns({mil.op("sub", {{"x", "x"}, {"y", tiled}}, "fp32", shape), tiled});
    const auto results = predict(bundles_.write(mil), {{"x", array("fp32", shape, counting(countOf(shape)))}});
    ASSERT_EQ(results.size(), 2u);
    const auto repeated = elements(*results.at(tiled));
    for (std::size_t i = 0; i < repeated.size(); ++i)
        ASSERT_EQ(repeated[i], (last(i) + 1)) << i;
}
