/*
 * Builds small programs around linear, matmul and scaled dot product attention, runs them and
 * compares the results with references worked out by plain loops in double. A test adds inputs,
 * constants and operations to a MilWriter, names the results with returns, has the fixture's
 * folder write the program and passes what that gives to the prediction helpers. Where fp16 is
 * covered, the references read their operands back out of arrays of that type, so both sides start
 * from the same rounded numbers. The remaining difference is then the arithmetic and the rounding
 * of results, which the tolerance for the type has to cover.
 */
#include "platform/accelerate/Float16.hpp"
#include "tests/platform/coreml/Sigmoid.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

using namespace testsupport::mil;
using testsupport::elements;
using Shape = std::vector<std::int64_t>;

namespace {

class MilLinearTest : public ::testing::Test {
protected:
    // GoogleTest constructs a new fixture for each test, so no two tests share a folder. The
    // member outlives the test body, and with it the predictions made there.
    BundleFolder bundles_;
};

// The rows of x (`inputs` wide) times a constant matrix: weight(i, o) is its element for input i
// and output o.
template <class Weight>
std::vector<double> rowsTimes(const std::vector<double>& x, std::size_t inputs, std::size_t outputs, Weight weight) {
    std::vector<double> product;
    // The row count comes from the size alone, so leading batch dimensions are simply flattened: a
    // {3, 7, 24} input holds 504 values and gives 21 rows, and a single vector of 24 gives one.
    // `inputs` must not be zero, and x should hold whole rows, since the division drops a
    // remainder.
    for (std::size_t r = 0; r < x.size() / inputs; ++r)
        for (std::size_t o = 0; o < outputs; ++o) {
            double sum = 0;
            for (std::size_t i = 0; i < inputs; ++i)
                sum += x[r * inputs + i] * weight(i, o);
            // Appending output by output within a row leaves the product in row-major order, the
            // order in which the callers compare it with the flattened result.
            product.push_back(sum);
        }
    return product;
}

} // namespace

TEST_F(MilLinearTest, LinearWithBlobWeightsInEitherPrecision) {
    // 1100 outputs: half-precision weights are widened at most 1024 rows at a time, so a second,
    // narrower panel runs; 200 rows take the panel kernel where the processor has AVX-512, the
    // row-blocked road for float32 weights elsewhere.
    for (const auto* type : {"fp32", "fp16"}) {
        // These are 6 and 200 rows of 10 values once the two leading dimensions are flattened.
        // Against the 1100 outputs, the limit of 1024 leaves 76 for the narrower panel.
        for (const Shape& xShape : {Shape{2, 3, 10}, Shape{2, 100, 10}}) {
            SCOPED_TRACE(std::string(type) + " " + std::to_string(xShape[1]));
            const auto weights = ramp(11000, 0.5, 0.2);
            const auto bias = ramp(1100, 1, 1.1);
            MilWriter mil;
            mil.input("x", type, xShape);
            // The weight is stored as [outputs, inputs], so the ten weights of output o start at o
            // * 10. The reference below indexes wr the same way.
            const auto w = mil.constant(type, {1100, 10}, weights);
            const auto b = mil.constant(type, {1100}, bias);
            mil.returns(
                {mil.op("linear", {{"x", "x"}, {"weight", w}, {"bias", b}}, type, {xShape[0], xShape[1], 1100})});
            const auto input = array(type, xShape, ramp(countOf(xShape)));
            const auto x = elements(*input);
            // Going through an array rounds weights and bias to the element type. In fp16 the
            // unrounded ramps would differ from what the program stores, and the reference would
            // carry an error of its own.
            const auto wr = elements(*array(type, {11000}, weights));
            const auto br = elements(*array(type, {1100}, bias));
            const auto rows = countOf(xShape) / 10;
            std::vector<double> expected(rows * 1100);
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t o = 0; o < 1100; ++o) {
                    // The sum starts from the bias, which belongs to the output and is therefore
                    // the same in all rows.
                    double s = br[o];
                    for (std::size_t i = 0; i < 10; ++i)
                        s += x[r * 10 + i] * wr[o * 10 + i];
                    expected[r * 1100 + o] = s;
                }
            // The reference stays in double and is not rounded to the output type, so the
            // permitted difference has to depend on the type.
            expectClose(elements(*predictOne(bundles_.write(mil), {{"x", input}})), expected, 4 * tolerance(type));
        }
    }
}

TEST_F(MilLinearTest, MatmulBroadcastsBatchesAndPromotesVectors) {
    // Vectors and batches both change the result's rank. A vector x of 4 against {2, 4, 3} acts as
    // one row per batch and gives {2, 3}; a vector y acts as one column. In the last case the
    // batches {2, 1} and {1, 3} broadcast to {2, 3}, and the transposed matrices 3x4 and 4x5 give
    // 3x5.
    const struct {
        Shape x, y;
        bool tx, ty;
        // Written out by hand and not derived from x and y, so that it can check the shape of the
        // prediction independently of the reference loops.
        Shape out;
    } cases[] = {
        {{2, 3, 4}, {4, 5}, false, false, {2, 3, 5}},
        {{4}, {2, 4, 3}, false, false, {2, 3}},
        {{2, 3, 4}, {4}, false, false, {2, 3}},
        {{2, 1, 4, 3}, {1, 3, 5, 4}, true, true, {2, 3, 3, 5}},
    };
    for (const auto* type : {"fp32", "fp16"}) {
        for (const auto& each : cases) {
            SCOPED_TRACE(std::string(type) + " " + std::to_string(each.x.size()) + "x" + std::to_string(each.y.size()));
            MilWriter mil;
            mil.input("x", type, each.x);
            mil.input("y", type, each.y);
            mil.returns({mil.op(
                "matmul",
                {{"x", "x"}, {"y", "y"}, {"transpose_x", mil.flag(each.tx)}, {"transpose_y", mil.flag(each.ty)}}, type,
                each.out)});
            const auto xa = array(type, each.x, ramp(countOf(each.x)));
            const auto ya = array(type, each.y, ramp(countOf(each.y), 1.5, 0.4));
            const auto xv = elements(*xa);
            const auto yv = elements(*ya);
            // Reference: promote vectors, then index both operands by the broadcast batch.
            Shape xs = each.x, ys = each.y;
            // A vector on the left becomes a 1 x n matrix and one on the right n x 1. The added
            // dimension has size one, so the reference holds as many values as the result, whose
            // shape omits that dimension.
            if (xs.size() == 1) xs.insert(xs.begin(), 1);
            if (ys.size() == 1) ys.push_back(1);
            // Finds one element of an operand for batch number bi of the broadcast batch, with r
            // and c counted in the matrix after any transposition. For y of {1, 3, 5, 4}, batch
            // {2, 3} and bi 4, the batch coordinates are (1, 1). The last one moves the offset by
            // one matrix of 20 values, and the first adds nothing because y has size 1 there.
            const auto element = [](const std::vector<double>& v, const Shape& s, const Shape& batch, std::size_t bi,
                                    std::int64_t r, std::int64_t c, bool transposed) {
                const auto rank = s.size();
                // The stride begins at the size of one matrix, since the batch dimensions lie
                // outside the last two.
                std::size_t offset = 0, stride = static_cast<std::size_t>(s[rank - 1] * s[rank - 2]);
                auto rest = bi;
                // The last batch dimension varies fastest, so coordinates are split off bi from
                // the back by remainder and division.
                for (std::size_t d = batch.size(); d-- > 0;) {
                    const auto coordinate = rest % static_cast<std::size_t>(batch[d]);
                    rest /= static_cast<std::size_t>(batch[d]);
                    // Shapes are aligned at their right ends. The subtraction is signed because an
                    // operand may have fewer batch dimensions than the broadcast: a vector
                    // promoted to {1, 4} against batch {2} gives -1, and the dimension is skipped.
                    const auto own =
                        static_cast<std::ptrdiff_t>(d) - static_cast<std::ptrdiff_t>(batch.size() - (rank - 2));
                    if (own < 0) continue;
                    // A dimension of size one is repeated for all coordinates of the batch, so it
                    // must not move the offset. Its stride factor of one changes nothing either.
                    if (s[static_cast<std::size_t>(own)] != 1) offset += coordinate * stride;
                    stride *= static_cast<std::size_t>(s[static_cast<std::size_t>(own)]);
                }
                // The shape s stays as stored, so a transposed access swaps the indices instead;
                // the row length in the next line is still the stored one.
                if (transposed) std::swap(r, c);
                return v[offset + static_cast<std::size_t>(r * s[rank - 1] + c)];
            };
            // Taken after the promotion of vectors, which guarantees both ranks are at least two
            // and keeps this unsigned subtraction from wrapping.
            const auto batchRank = std::max(xs.size(), ys.size()) - 2;
            Shape batch(batchRank, 1);
            for (std::size_t d = 0; d < batchRank; ++d) {
                // A batch dimension that an operand lacks on the left counts as one, which lets
                // the other operand decide the size.
                const auto pick = [&](const Shape& s) {
                    const auto at =
                        static_cast<std::ptrdiff_t>(d) - static_cast<std::ptrdiff_t>(batchRank - (s.size() - 2));
                    return at < 0 ? std::int64_t{1} : s[static_cast<std::size_t>(at)];
                };
                // The larger size is the broadcast size only because two sizes are either equal or
                // one of them is 1. Nothing here checks that, so a new case has to keep to it.
                batch[d] = std::max(pick(xs), pick(ys));
            }
            // Rows, shared length and columns are read from the stored shapes, with the last two
            // dimensions exchanged for a transposed operand. For x of {2, 1, 4, 3} transposed, m
            // is 3 and k is 4. The shared length comes from x alone, so y must agree with it.
            const auto m = each.tx ? xs.back() : xs[xs.size() - 2];
            const auto k = each.tx ? xs[xs.size() - 2] : xs.back();
            const auto n = each.ty ? ys[ys.size() - 2] : ys.back();
            std::vector<double> expected;
            // Batch, row, column is the row-major order of the result, so the values can be
            // appended without computing an index.
            for (std::size_t bi = 0; bi < countOf(batch); ++bi)
                for (std::int64_t r = 0; r < m; ++r)
                    for (std::int64_t c = 0; c < n; ++c) {
                        double s = 0;
                        for (std::int64_t i = 0; i < k; ++i)
                            s += element(xv, xs, batch, bi, r, i, each.tx) * element(yv, ys, batch, bi, i, c, each.ty);
                        expected.push_back(s);
                    }
            const auto result = predictOne(bundles_.write(mil), {{"x", xa}, {"y", ya}});
            // The comparison of values works on flat lists and would not notice a leftover
            // dimension, such as {2, 1, 3} in place of {2, 3}.
            EXPECT_EQ(result->shape(), each.out);
            expectClose(elements(*result), expected, 4 * tolerance(type));
        }
    }
}

// A constant y multiplied transposed is a weight matrix: a batch of rows, or one vector, by it.
TEST_F(MilLinearTest, MatmulByAConstantTransposedMatrix) {
    constexpr std::int64_t inputs = 24, outputs = 37;
    const auto weights = ramp(static_cast<std::size_t>(outputs * inputs), 1.0, 0.6);
    for (const auto* type : {"fp32", "fp16"}) {
        for (const Shape& xShape : {Shape{3, 7, inputs}, Shape{inputs}}) {
            SCOPED_TRACE(std::string(type) + " x of rank " + std::to_string(xShape.size()));
            // Only the last dimension changes, whatever the rank: {3, 7, 24} becomes {3, 7, 37}
            // and {24} becomes {37}.
            Shape outShape = xShape;
            outShape.back() = outputs;
            MilWriter mil;
            mil.input("x", type, xShape);
            mil.returns({mil.op(
                "matmul",
                {{"x", "x"}, {"y", mil.constant(type, {outputs, inputs}, weights)}, {"transpose_y", mil.flag(true)}},
                type, outShape)});
            const auto xa = array(type, xShape, ramp(countOf(xShape)));
            const auto xv = elements(*xa);
            const auto wv = elements(*array(type, {outputs, inputs}, weights));
            // The matrix is stored by output, so the weight from input i to output o is at o *
            // inputs + i. The product with transpose_y set reads it along its stored rows.
            const auto expected =
                rowsTimes(xv, inputs, outputs, [&](std::size_t i, std::size_t o) { return wv[o * inputs + i]; });
            const auto result = predictOne(bundles_.write(mil), {{"x", xa}});
            EXPECT_EQ(result->shape(), outShape);
            expectClose(elements(*result), expected, 4 * tolerance(type));
        }
    }
}

// A constant y of halves multiplied as it is stored ([inputs, outputs]) is widened panel by panel
// of its columns: deep enough for several panels and a short last one, and rows enough to be
// split into blocks as well.
TEST_F(MilLinearTest, MatmulByAConstantMatrixOfHalves) {
    constexpr std::int64_t inputs = 2048, outputs = 100;
    const auto weights = noise(static_cast<std::size_t>(inputs * outputs), 1.0, 7);
    // Read back once, outside the loop over types, because the constant is fp16 in both passes.
    // With an fp32 x the weights are still halves, and the reference must use their rounded
    // values.
    const auto yv = elements(*array("fp16", {inputs, outputs}, weights));
    for (const auto* type : {"fp32", "fp16"}) {
        // Flattened, these are 21 rows, 40 rows and a single one.
        for (const Shape& xShape : {Shape{3, 7, inputs}, Shape{40, inputs}, Shape{inputs}}) {
            SCOPED_TRACE(std::string(type) + " x of rank " + std::to_string(xShape.size()));
            Shape outShape = xShape;
            outShape.back() = outputs;
            MilWriter mil;
            mil.input("x", type, xShape);
            mil.returns({mil.op("matmul", {{"x", "x"}, {"y", mil.constant("fp16", {inputs, outputs}, weights)}}, type,
                                outShape)});
            const auto xa = array(type, xShape, noise(countOf(xShape), 1.0, 8));
            const auto xv = elements(*xa);
            // Here the matrix is stored by input, so consecutive weights of one output lie
            // `outputs` values apart, the opposite of the transposed test above.
            const auto expected =
                rowsTimes(xv, inputs, outputs, [&](std::size_t i, std::size_t o) { return yv[i * outputs + o]; });
            const auto result = predictOne(bundles_.write(mil), {{"x", xa}});
            EXPECT_EQ(result->shape(), outShape);
            expectClose(elements(*result), expected, 4 * tolerance(type));
        }
    }
}

TEST_F(MilLinearTest, AttentionWithBoolAndFloatMasks) {
    // Three queries meet five keys in each of two heads. Values are 6 wide while queries and keys
    // are 4 wide, so the result takes its last dimension from v.
    const Shape q{1, 2, 3, 4}, k{1, 2, 5, 4}, v{1, 2, 5, 6};
    const auto qv = ramp(countOf(q)), kv = ramp(countOf(k), 1, 0.5), vv = ramp(countOf(v), 1.5, 1.0);
    std::vector<double> boolMask(15), floatMask(15);
    for (std::size_t i = 0; i < 15; ++i) {
        // Query 0 may look at keys 0 and 1, query 2 at keys 0 to 3. Every query keeps at least one
        // key; with none, the largest score below would be minus infinity and the weights would
        // turn into NaN.
        boolMask[i] = (i % 5) <= (i / 5) + 1; // each query sees a growing prefix
        // A float mask is added to the scores instead of switching keys off: 0 for the first key,
        // down to -2 for the fifth, the same for all queries.
        floatMask[i] = -0.5 * static_cast<double>(i % 5);
    }
    for (const bool boolean : {true, false}) {
        SCOPED_TRACE(boolean ? "bool mask" : "float mask");
        MilWriter mil;
        mil.input("q", "fp32", q);
        mil.input("k", "fp32", k);
        mil.input("v", "fp32", v);
        // The two masks also differ in rank. Both apply to the two heads alike, which is why the
        // reference looks them up by query and key only.
        const auto mask =
            boolean ? mil.constant("bool", {3, 5}, boolMask) : mil.constant("fp32", {1, 1, 3, 5}, floatMask);
        mil.returns(
            {mil.op("scaled_dot_product_attention", {{"query", "q"}, {"key", "k"}, {"value", "v"}, {"attn_mask", mask}},
                    "fp32", {1, 2, 3, 6})});
        std::vector<double> expected;
        for (std::size_t h = 0; h < 2; ++h)
            for (std::size_t l = 0; l < 3; ++l) {
                std::vector<double> scores(5);
                double top = -std::numeric_limits<double>::infinity();
                for (std::size_t s = 0; s < 5; ++s) {
                    double dot = 0;
                    for (std::size_t e = 0; e < 4; ++e)
                        dot += qv[(h * 3 + l) * 4 + e] * kv[(h * 5 + s) * 4 + e];
                    // The scores are divided by the square root of the key width, here 2 for a
                    // width of 4. A key hidden by the bool mask gets minus infinity, which the
                    // exponential turns into a weight of exactly zero.
                    scores[s] =
                        dot / 2.0 + (boolean ? (boolMask[l * 5 + s] != 0 ? 0 : -std::numeric_limits<double>::infinity())
                                             : floatMask[l * 5 + s]);
                    top = std::max(top, scores[s]);
                }
                double total = 0;
                // Subtracting the largest score first makes the largest exponential 1, so nothing
                // overflows, and the quotients stay the same. The loop variable is a reference:
                // the scores are overwritten by their exponentials while the total is summed.
                for (auto& s : scores)
                    total += (s = std::exp(s - top));
                for (std::size_t d = 0; d < 6; ++d) {
                    double out = 0;
                    for (std::size_t s = 0; s < 5; ++s)
                        out += scores[s] / total * vv[(h * 5 + s) * 6 + d];
                    expected.push_back(out);
                }
            }
        const auto result =
            predictOne(bundles_.write(mil),
                       {{"q", array("fp32", q, qv)}, {"k", array("fp32", k, kv)}, {"v", array("fp32", v, vv)}});
        expectClose(elements(*result), expected, 1e-5);
    }
}

// Attention over more positions and wider heads than one tile of the products takes, in
// fp16: every query against every key, the result rounded to halves.
TEST_F(MilLinearTest, AttentionOverManyPositionsInHalfPrecision) {
    // The sizes all differ, so an index that mixes up queries with keys, or the key width with the
    // value width, reads wrong elements and shows up in the comparison.
    constexpr std::size_t heads = 3, L = 13, S = 35, E = 48, EV = 40;
    const Shape q{1, heads, L, E}, k{1, heads, S, E}, v{1, heads, S, EV};
    // The noise is rounded to halves here and stored in fp16 arrays again for the prediction.
    // Rounding a half a second time changes nothing, so the reference and the program work on
    // identical inputs.
    const auto qs = elements(*array("fp16", q, noise(countOf(q), 1.0, 11)));
    const auto ks = elements(*array("fp16", k, noise(countOf(k), 1.0, 12)));
    const auto vs = elements(*array("fp16", v, noise(countOf(v), 1.0, 13)));
    MilWriter mil;
    mil.input("q", "fp16", q);
    mil.input("k", "fp16", k);
    mil.input("v", "fp16", v);
    mil.returns({mil.op("scaled_dot_product_attention", {{"query", "q"}, {"key", "k"}, {"value", "v"}}, "fp16",
                        {1, heads, L, EV})});
    std::vector<double> expected;
    for (std::size_t h = 0; h < heads; ++h) {
        for (std::size_t l = 0; l < L; ++l) {
            std::vector<double> scores(S);
            double top = -std::numeric_limits<double>::infinity(), total = 0;
            for (std::size_t s = 0; s < S; ++s) {
                double dot = 0;
                for (std::size_t e = 0; e < E; ++e)
                    dot += qs[(h * L + l) * E + e] * ks[(h * S + s) * E + e];
                // The inner assignment stores the score before it is compared, so the largest
                // score is ready for the softmax once the loop ends.
                top = std::max(top, scores[s] = dot / std::sqrt(static_cast<double>(E)));
            }
            for (auto& score : scores)
                total += (score = std::exp(score - top));
            for (std::size_t d = 0; d < EV; ++d) {
                double out = 0;
                for (std::size_t s = 0; s < S; ++s)
                    out += scores[s] / total * vs[(h * S + s) * EV + d];
                expected.push_back(out);
            }
        }
    }
    const auto result = elements(*predictOne(
        bundles_.write(mil), {{"q", array("fp16", q, qs)}, {"k", array("fp16", k, ks)}, {"v", array("fp16", v, vs)}}));
    // A value survives the trip to a half and back only if it is exactly a half already, so this
    // catches results left at a higher precision, which the tolerance alone would accept. A NaN
    // fails too, as it equals nothing. The assertion ends the test at the first such value.
    for (const auto value : result)
        ASSERT_EQ(value, static_cast<double>(platform::accelerate::halfToFloat(
                             platform::accelerate::floatToHalf(static_cast<float>(value)))))
            << "a result that is not a half";
    expectClose(result, expected, tolerance("fp16"));
}

// An activation that alone reads a linear layer's result is applied by the product as it makes
// each block: the same bits as the two operations apart (where the layer's result is also
// returned, so it must stay as it is), and the functions' values.
TEST_F(MilLinearTest, AnActivationReadingOnlyALinearLayerIsAppliedByTheProduct) {
    // The weight and bias shapes below spell out 70 and 24 as literals, so they have to change
    // together with these constants.
    constexpr std::size_t inputs = 24, outputs = 70;
    struct Activation {
        const char* kind;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        double (*reference)(double);
    };
    // The gelu reference is the exact form with erf, and the program passes no mode to ask for
    // another. The slope 0.2 of leaky_relu must match the alpha that the program is given.
    const Activation activations[] = {
        {"silu", [](double v) { return v * coremltest::sigmoid(v); }},
        {"gelu", [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
        {"tanh", [](double v) { return std::tanh(v); }},
        {"sigmoid", coremltest::sigmoid},
        {"leaky_relu", [](double v) { return v >= 0 ? v : 0.2 * v; }},
    };
    const auto weights = ramp(inputs * outputs, 0.6, 0.3);
    const auto bias = ramp(outputs, 0.5, 1.7);
    for (const auto* type : {"fp32", "fp16"}) {
        // 3 rows take the kernel for few rows, 40 the panels of the BLAS road.
        for (const std::int64_t rows : {3, 40}) {
            for (const auto& activation : activations) {
                SCOPED_TRACE(testing::Message() << type << " " << rows << " rows, " << activation.kind);
                const Shape xShape{rows, static_cast<std::int64_t>(inputs)};
                const Shape yShape{rows, static_cast<std::int64_t>(outputs)};
                // Writes the same layer and activation each time; only the list of returned
                // results differs. The names come back with the bundle because predict's results
                // are looked up by them.
                const auto write = [&](bool returnTheLayer) {
                    MilWriter mil;
                    mil.input("x", type, xShape);
                    const auto layer = mil.op("linear",
                                              {{"x", "x"},
                                               {"weight", mil.constant(type, {70, 24}, weights)},
                                               {"bias", mil.constant(type, {70}, bias)}},
                                              type, yShape);
                    MilWriter::Arguments arguments{{"x", layer}};
                    // Of the activations in the table, only leaky_relu is given a second argument.
                    if (std::string(activation.kind) == "leaky_relu")
                        arguments.emplace_back("alpha", mil.real(0.2, type));
                    const auto activated = mil.op(activation.kind, arguments, type, yShape);
                    // Returning the layer gives its result a second reader, which is what keeps
                    // the two operations apart in this variant.
                    mil.returns(returnTheLayer ? std::vector<std::string>{activated, layer}
                                               : std::vector<std::string>{activated});
                    return std::pair{bundles_.write(mil), std::pair{activated, layer}};
                };
                const auto input = array(type, xShape, ramp(countOf(xShape), 1.5));
                const auto [fused, fusedNames] = write(false);
                const auto [apart, apartNames] = write(true);
                const auto together = elements(*predict(fused, {{"x", input}}).at(fusedNames.first));
                const auto separate = predict(apart, {{"x", input}});
                // Compared for equality without a tolerance: whether the activation runs inside
                // the product or after it must not change a single value.
                EXPECT_EQ(together, elements(*separate.at(apartNames.first)));

                const auto wr = elements(*array(type, {70, 24}, weights));
                const auto br = elements(*array(type, {70}, bias));
                auto layer = rowsTimes(elements(*input), inputs, outputs,
                                       [&](std::size_t i, std::size_t o) { return wr[o * inputs + i]; });
                // The product is row-major with 70 outputs to a row, so the remainder picks the
                // output's bias: element 75 is output 5 of the second row.
                for (std::size_t k = 0; k < layer.size(); ++k)
                    layer[k] += br[k % outputs];
                // Checking the layer on its own first tells a wrong product from a wrong
                // activation. Only the variant that returns the layer can supply it.
                expectClose(elements(*separate.at(apartNames.second)), layer, 4 * tolerance(type));
                // The layer's result as the activation reads it (rounded to a half in fp16).
                auto expected = elements(*array(type, yShape, layer));
                for (auto& v : expected)
                    v = activation.reference(v);
                // One comparison with the reference is enough for both variants, as they were
                // required to be equal above.
                expectClose(together, expected, 4 * tolerance(type));
            }
        }
    }
}
