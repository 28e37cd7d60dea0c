// Operations on tensors large enough to be split over the model's threads, and rounded to half
// precision part by part, give exactly the values of plain loops over the whole tensor.
#include "platform/accelerate/ActivationMaps.hpp"
#include "platform/accelerate/ComputePool.hpp"
#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/mlprogram/ops/AxisPieces.hpp"
#include "platform/coreml/mlprogram/ops/PanelParts.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

using namespace testsupport::mil;
using testsupport::elements;

namespace {

// Larger than every grain the kernels split by, so each of them splits into several parts.
constexpr std::int64_t blocks = 4, rows = 3, width = 16384;
const std::vector<std::int64_t> shape{blocks, rows, width};
const auto count = static_cast<std::size_t>(blocks * rows * width);

// A float result rounded as an fp16 tensor holds it.
float half(float value) { return platform::accelerate::halfToFloat(platform::accelerate::floatToHalf(value)); }
// A constant as the weight file holds it (rounded once from the double).
float stored(double value) { return platform::accelerate::halfToFloat(platform::accelerate::doubleToHalf(value)); }

// "" when every value is the expected one, else the first that is not.
std::string firstDifference(const std::vector<double>& actual, const std::vector<float>& expected) {
    if (actual.size() != expected.size()) return "other sizes";
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != static_cast<double>(expected[i]) && !(std::isnan(actual[i]) && std::isnan(expected[i])))
            return "at " + std::to_string(i) + ": " + std::to_string(actual[i]) + " for " + std::to_string(expected[i]);
    }
    return "";
}

} // namespace

TEST(MilSplitWork, ElementwiseOperationsGiveThePlainLoopsValuesInHalfPrecision) {
    MilWriter mil;
    const auto x = mil.input("x", "fp32", shape);
    const auto scale = noise(width, 2.0, 3);
    const auto h = mil.op("cast", {{"x", x}, {"dtype", mil.text("fp16")}}, "fp16", shape);
    const auto t = mil.named("t", "tanh", {{"x", h}}, "fp16", shape);
    const auto g = mil.named("g", "gelu", {{"x", h}}, "fp16", shape);
    const auto s = mil.named("s", "add", {{"x", h}, {"y", t}}, "fp16", shape); // one row of every element
    const auto m = mil.named("m", "mul", {{"x", s}, {"y", mil.constant("fp16", {width}, scale)}}, "fp16", shape);
    const auto flat =
        mil.op("reshape", {{"x", m}, {"shape", mil.integers({blocks * rows, width})}}, "fp16", {blocks * rows, width});
    const auto back =
        mil.named("back", "cast", {{"x", flat}, {"dtype", mil.text("fp32")}}, "fp32", {blocks * rows, width});
    mil.returns({t, g, s, m, back});
    BundleFolder bundles;
    const auto input = array("fp32", shape, ramp(count, 4.0));
    auto results = predict(bundles.write(mil), {{"x", input}});

    // The activations' vector loops over the whole tensor at once.
    std::vector<float> ht(count), tt(count), gt(count), st(count), mt(count);
    const auto xs = elements(*input);
    for (std::size_t i = 0; i < count; ++i)
        ht[i] = half(static_cast<float>(xs[i]));
    const auto& maps = platform::accelerate::ActivationMaps::fastest();
    maps.tanh(ht.data(), count, 0, tt.data());
    maps.geluExact(ht.data(), count, 0, gt.data());
    for (std::size_t i = 0; i < count; ++i) {
        tt[i] = half(tt[i]);
        gt[i] = half(gt[i]);
        st[i] = half(ht[i] + tt[i]);
        mt[i] = half(st[i] * stored(scale[i % width]));
    }
    EXPECT_EQ(firstDifference(elements(*results["t"]), tt), "");
    EXPECT_EQ(firstDifference(elements(*results["g"]), gt), "");
    EXPECT_EQ(firstDifference(elements(*results["s"]), st), "");
    EXPECT_EQ(firstDifference(elements(*results["m"]), mt), "");
    EXPECT_EQ(firstDifference(elements(*results["back"]), mt), "");
}

// Two elementwise operations where the second alone reads the first's result run in one pass;
// either way every value is the plain loops' of the two apart, rounded after each. Also where
// they must stay apart: the second's other operand widens the result, or reads it twice.
TEST(MilSplitWork, ChainedElementwiseOperationsGiveTheValuesOfEachApart) {
    using Op = float (*)(float, float);
    const std::map<std::string, Op> ops{{"add", [](float a, float b) { return a + b; }},
                                        {"sub", [](float a, float b) { return a - b; }},
                                        {"mul", [](float a, float b) { return a * b; }},
                                        {"real_div", [](float a, float b) { return a / b; }},
                                        {"maximum", [](float a, float b) { return std::max(a, b); }}};
    struct Case {
        const char* first;
        const char* second;
        bool resultFirst; // second(t, c) or second(c, t)
        bool smallFirst;  // t of one row, which c widens
        bool twice;       // second(t, t)
    };
    const Case cases[] = {{"real_div", "mul", true, false, false}, {"mul", "sub", false, false, false},
                          {"add", "maximum", true, false, false},  {"sub", "real_div", false, false, false},
                          {"mul", "add", true, true, false},       {"add", "mul", true, false, true}};
    const auto rowValues = noise(width, 2.0, 21);
    const auto columnValues = noise(static_cast<std::size_t>(blocks * rows), 2.0, 22);
    for (const auto* type : {"fp16", "fp32"}) {
        const auto round = [&](float v) { return std::string(type) == "fp16" ? half(v) : v; };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << type << " " << c.first << " then " << c.second);
            MilWriter mil;
            const auto x = mil.input("x", type, shape);
            const std::vector<std::int64_t> tShape = c.smallFirst ? std::vector<std::int64_t>{1, 1, width} : shape;
            const auto a = c.smallFirst ? mil.input("y", type, tShape) : x;
            const auto t = mil.op(c.first, {{"x", a}, {"y", mil.constant(type, {width}, rowValues)}}, type, tShape);
            const auto other = c.smallFirst ? x : mil.constant(type, {blocks, rows, 1}, columnValues);
            const auto second = c.twice ? t : other;
            mil.returns({mil.op(c.second,
                                c.resultFirst ? MilWriter::Arguments{{"x", t}, {"y", second}}
                                              : MilWriter::Arguments{{"x", second}, {"y", t}},
                                type, shape)});
            BundleFolder bundles;
            const auto xArray = array(type, shape, ramp(count, 4.0));
            const auto yArray = array(type, {1, 1, width}, ramp(width, 3.0, 0.5));
            const auto result = elements(*predictOne(
                bundles.write(mil), c.smallFirst ? Arrays{{"x", xArray}, {"y", yArray}} : Arrays{{"x", xArray}}));
            const auto xs = elements(*xArray), ys = elements(*yArray);
            std::vector<float> expected(count);
            const auto held = [&](double v) { return std::string(type) == "fp16" ? stored(v) : static_cast<float>(v); };
            for (std::size_t i = 0; i < count; ++i) {
                const auto column = i % static_cast<std::size_t>(width);
                const auto av = static_cast<float>(c.smallFirst ? ys[column] : xs[i]);
                const auto tv = round(ops.at(c.first)(av, held(rowValues[column])));
                const auto ov = c.twice        ? tv
                                : c.smallFirst ? static_cast<float>(xs[i])
                                               : held(columnValues[i / static_cast<std::size_t>(width)]);
                expected[i] = round(c.resultFirst ? ops.at(c.second)(tv, ov) : ops.at(c.second)(ov, tv));
            }
            EXPECT_EQ(firstDifference(result, expected), "");
        }
    }
}

// Rotary positions as converters write them, x · cos + (−x₂, x₁) · sin of the halves of the last
// axis, run in one pass; every value is that of the slices, products and sum apart, rounded after
// each. Near forms that must stay apart give their own values: the other turn (x₂, −x₁), the
// even and odd elements for halves, a negated half read twice, tables of x's whole shape.
TEST(MilSplitWork, RotarySumsGiveTheValuesOfTheirSlicesProductsAndSum) {
    constexpr std::int64_t heads = 8, length = 131, perHead = 48, halfWidth = perHead / 2;
    const std::vector<std::int64_t> xShape{2, heads, length, perHead}, halfShape{2, heads, length, halfWidth};
    const auto total = static_cast<std::size_t>(countOf(xShape));
    struct Case {
        const char* name;
        bool otherTurn;    // (x₂, −x₁)
        bool evenAndOdd;   // halves x[0::2] and x[1::2]
        bool negatedTwice; // the negated half is also a result
        bool wholeTables;  // cos and sin of x's shape, as inputs
    };
    const Case cases[] = {{"halves", false, false, false, false},
                          {"whole tables", false, false, false, true},
                          {"other turn", true, false, false, false},
                          {"even and odd", false, true, false, false},
                          {"negated half read twice", false, false, true, false}};
    for (const auto* type : {"fp16", "fp32"}) {
        const bool halfType = std::string(type) == "fp16";
        const auto round = [&](float v) { return halfType ? half(v) : v; };
        const auto held = [&](double v) { return halfType ? stored(v) : static_cast<float>(v); };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << type << " " << c.name);
            const std::vector<std::int64_t> tableShape =
                c.wholeTables ? xShape : std::vector<std::int64_t>{1, 1, length, perHead};
            const auto tableCount = static_cast<std::size_t>(countOf(tableShape));
            const auto cosines = noise(tableCount, 1.0, 31), sines = noise(tableCount, 1.0, 32);
            MilWriter mil;
            const auto x = mil.input("x", type, xShape);
            const auto slice = [&](std::int64_t first, std::int64_t end, std::int64_t stride) {
                return mil.op("slice_by_index",
                              {{"x", x},
                               {"begin", mil.integers({0, 0, 0, first})},
                               {"end", mil.integers({2, heads, length, end})},
                               {"stride", mil.integers({1, 1, 1, stride})}},
                              type, halfShape);
            };
            const auto first = c.evenAndOdd ? slice(0, perHead, 2) : slice(0, halfWidth, 1);
            const auto second = c.evenAndOdd ? slice(1, perHead, 2) : slice(halfWidth, perHead, 1);
            const auto negate = [&](const std::string& v) {
                return mil.named("negated", "mul", {{"x", v}, {"y", mil.real(-1, type)}}, type, halfShape);
            };
            const auto pair =
                c.otherTurn ? "(" + second + ", " + negate(first) + ")" : "(" + negate(second) + ", " + first + ")";
            const auto turned = mil.op(
                "concat", {{"values", pair}, {"axis", mil.integer(-1)}, {"interleave", mil.flag(false)}}, type, xShape);
            const auto table = [&](const char* name, const std::vector<double>& values) {
                return c.wholeTables ? mil.input(name, type, tableShape) : mil.constant(type, tableShape, values);
            };
            const auto cosine = table("cos", cosines), sine = table("sin", sines);
            const auto plain = mil.op("mul", {{"x", x}, {"y", cosine}}, type, xShape);
            const auto rotated = mil.op("mul", {{"x", sine}, {"y", turned}}, type, xShape);
            std::vector<std::string> results{mil.named("sum", "add", {{"x", rotated}, {"y", plain}}, type, xShape)};
            if (c.negatedTwice) results.push_back("negated");
            mil.returns(results);
            BundleFolder bundles;
            Arrays inputs{{"x", array(type, xShape, ramp(total, 4.0))}};
            if (c.wholeTables) {
                inputs["cos"] = array(type, tableShape, cosines);
                inputs["sin"] = array(type, tableShape, sines);
            }
            auto got = predict(bundles.write(mil), inputs);

            const auto xs = elements(*inputs["x"]);
            const auto at = [&](std::size_t run, std::int64_t i) {
                return static_cast<float>(xs[run * perHead + static_cast<std::size_t>(i)]);
            };
            const auto firstAt = [&](std::size_t run, std::int64_t j) { return at(run, c.evenAndOdd ? 2 * j : j); };
            const auto secondAt = [&](std::size_t run, std::int64_t j) {
                return at(run, c.evenAndOdd ? 2 * j + 1 : halfWidth + j);
            };
            std::vector<float> expected(total), negated;
            for (std::size_t run = 0; run < total / perHead; ++run) {
                const auto row = c.wholeTables ? run : run % static_cast<std::size_t>(length);
                for (std::int64_t i = 0; i < perHead; ++i) {
                    const auto j = i % halfWidth;
                    const float t = i < halfWidth ? (c.otherTurn ? secondAt(run, j) : -secondAt(run, j))
                                                  : (c.otherTurn ? -firstAt(run, j) : firstAt(run, j));
                    const auto k = row * perHead + static_cast<std::size_t>(i);
                    expected[run * perHead + static_cast<std::size_t>(i)] =
                        round(round(held(sines[k]) * t) + round(at(run, i) * held(cosines[k])));
                }
                for (std::int64_t j = 0; j < halfWidth; ++j)
                    negated.push_back(c.otherTurn ? -firstAt(run, j) : -secondAt(run, j));
            }
            EXPECT_EQ(firstDifference(elements(*got["sum"]), expected), "");
            if (c.negatedTwice) {
                EXPECT_EQ(firstDifference(elements(*got["negated"]), negated), "");
            }
        }
    }
}

TEST(MilSplitWork, MovesOfLargeTensorsKeepEveryElementInPlace) {
    MilWriter mil;
    const std::vector<std::int64_t> small{2, rows, 512};
    const auto z = mil.input("z", "fp32", small);
    const auto tiled = mil.named("tiled", "tile", {{"x", z}, {"reps", mil.integers({2, 1, 32})}}, "fp32", shape);
    const auto joined = mil.op(
        "concat",
        {{"values", "(" + tiled + ", " + tiled + ")"}, {"axis", mil.integer(1)}, {"interleave", mil.flag(false)}},
        "fp32", {blocks, 2 * rows, width});
    const auto stacked = mil.op("stack", {{"values", "(" + joined + ", " + joined + ")"}, {"axis", mil.integer(0)}},
                                "fp32", {2, blocks, 2 * rows, width});
    const auto parts =
        mil.ops("split", {{"x", stacked}, {"axis", mil.integer(2)}, {"split_sizes", mil.integers({1, 2 * rows - 1})}},
                {tensorType("fp32", {2, blocks, 1, width}), tensorType("fp32", {2, blocks, 2 * rows - 1, width})});
    // Few pieces, each long enough to be cut into parts of its own, of unequal lengths.
    const auto halves =
        mil.ops("split", {{"x", stacked}, {"axis", mil.integer(1)}, {"split_sizes", mil.integers({1, blocks - 1})}},
                {tensorType("fp32", {2, 1, 2 * rows, width}), tensorType("fp32", {2, blocks - 1, 2 * rows, width})});
    const auto turned = mil.named("turned", "transpose", {{"x", tiled}, {"perm", mil.integers({2, 0, 1})}}, "fp32",
                                  {width, blocks, rows});
    const auto sliced = mil.named("sliced", "slice_by_index",
                                  {{"x", tiled},
                                   {"begin", mil.integers({1, 0, 3})},
                                   {"end", mil.integers({blocks, rows, width})},
                                   {"stride", mil.integers({1, 2, 3})}},
                                  "fp32", {blocks - 1, 2, (width - 3 + 2) / 3});
    mil.returns({tiled, mil.named("first", parts[0], "fp32", {2, blocks, 1, width}),
                 mil.named("rest", parts[1], "fp32", {2, blocks, 2 * rows - 1, width}), turned, sliced,
                 mil.named("head", halves[0], "fp32", {2, 1, 2 * rows, width}),
                 mil.named("tail", halves[1], "fp32", {2, blocks - 1, 2 * rows, width})});
    BundleFolder bundles;
    const auto input = array("fp32", small, counting(countOf(small)));
    auto results = predict(bundles.write(mil), {{"z", input}});

    // tiled[b][r][k] = z[b % 2][r][k % 512]; joined repeats the rows; stacked repeats the whole.
    const auto tiledAt = [](std::int64_t b, std::int64_t r, std::int64_t k) {
        return static_cast<float>(((b % 2) * rows + r) * 512 + k % 512);
    };
    std::vector<float> expectedTiled, first, rest, head, tail;
    for (std::int64_t b = 0; b < blocks; ++b)
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t k = 0; k < width; ++k)
                expectedTiled.push_back(tiledAt(b, r, k));
    for (int copy = 0; copy < 2; ++copy) {
        for (std::int64_t b = 0; b < blocks; ++b) {
            for (std::int64_t r = 0; r < 2 * rows; ++r)
                for (std::int64_t k = 0; k < width; ++k)
                    (r == 0 ? first : rest).push_back(tiledAt(b, r % rows, k));
        }
        for (std::int64_t b = 0; b < blocks; ++b) {
            for (std::int64_t r = 0; r < 2 * rows; ++r)
                for (std::int64_t k = 0; k < width; ++k)
                    (b == 0 ? head : tail).push_back(tiledAt(b, r % rows, k));
        }
    }
    std::vector<float> expectedTurned, expectedSliced;
    for (std::int64_t k = 0; k < width; ++k)
        for (std::int64_t b = 0; b < blocks; ++b)
            for (std::int64_t r = 0; r < rows; ++r)
                expectedTurned.push_back(tiledAt(b, r, k));
    for (std::int64_t b = 1; b < blocks; ++b)
        for (std::int64_t r = 0; r < rows; r += 2)
            for (std::int64_t k = 3; k < width; k += 3)
                expectedSliced.push_back(tiledAt(b, r, k));
    EXPECT_EQ(firstDifference(elements(*results["tiled"]), expectedTiled), "");
    EXPECT_EQ(firstDifference(elements(*results["turned"]), expectedTurned), "");
    EXPECT_EQ(firstDifference(elements(*results["sliced"]), expectedSliced), "");
    EXPECT_EQ(firstDifference(elements(*results["first"]), first), "");
    EXPECT_EQ(firstDifference(elements(*results["rest"]), rest), "");
    EXPECT_EQ(firstDifference(elements(*results["head"]), head), "");
    EXPECT_EQ(firstDifference(elements(*results["tail"]), tail), "");
}

TEST(MilSplitWork, HalfPrecisionLinearAddsItsBiasAndRoundsEveryBlock) {
    constexpr std::int64_t inputs = 64, outputs = 600, frames = 700; // column and row blocks
    MilWriter mil;
    const auto x = mil.input("x", "fp16", {frames, inputs});
    const auto weight = noise(static_cast<std::size_t>(outputs * inputs), 0.25, 5);
    const auto bias = noise(static_cast<std::size_t>(outputs), 8.0, 6);
    mil.returns({mil.op("linear",
                        {{"x", x},
                         {"weight", mil.constant("fp16", {outputs, inputs}, weight)},
                         {"bias", mil.constant("fp16", {outputs}, bias)}},
                        "fp16", {frames, outputs})});
    BundleFolder bundles;
    const auto input = array("fp16", {frames, inputs}, ramp(static_cast<std::size_t>(frames * inputs), 1.0));
    const auto result = elements(*predictOne(bundles.write(mil), {{"x", input}}));
    const auto xs = elements(*input);
    std::vector<double> expected;
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int64_t o = 0; o < outputs; ++o) {
            double sum = stored(bias[static_cast<std::size_t>(o)]);
            for (std::int64_t i = 0; i < inputs; ++i)
                sum += static_cast<double>(stored(weight[static_cast<std::size_t>(o * inputs + i)])) *
                       xs[static_cast<std::size_t>(f * inputs + i)];
            expected.push_back(sum);
        }
    }
    for (const auto value : result)
        ASSERT_EQ(value, half(static_cast<float>(value))) << "a result that is not a half";
    expectClose(result, expected, tolerance("fp16"));
}

// A few rows (a decoding step) take the kernel that reads each weight once, split by weight
// rows; more rows take BLAS. Both give the product, bias and rounding of plain loops.
TEST(MilSplitWork, LinearOfFewRowsGivesThePlainLoopsProduct) {
    constexpr std::int64_t inputs = 64, outputs = 1000; // several parts of weight rows
    const auto weight = noise(static_cast<std::size_t>(outputs * inputs), 1.0, 7);
    const auto bias = noise(static_cast<std::size_t>(outputs), 1.0, 8);
    struct Case {
        std::int64_t rows;
        const char* weights;
        const char* values; // of x and the result
    };
    const Case cases[] = {{1, "fp16", "fp32"}, {3, "fp16", "fp32"}, {16, "fp16", "fp32"}, {17, "fp16", "fp32"},
                          {1, "fp32", "fp32"}, {4, "fp32", "fp32"}, {5, "fp32", "fp32"},  {2, "fp16", "fp16"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.weights << " weights, " << c.values);
        MilWriter mil;
        const auto x = mil.input("x", c.values, {c.rows, inputs});
        mil.returns({mil.op("linear",
                            {{"x", x},
                             {"weight", mil.constant(c.weights, {outputs, inputs}, weight)},
                             {"bias", mil.constant(c.weights, {outputs}, bias)}},
                            c.values, {c.rows, outputs})});
        BundleFolder bundles;
        const auto input = array(c.values, {c.rows, inputs}, ramp(static_cast<std::size_t>(c.rows * inputs), 1.0));
        const auto result = elements(*predictOne(bundles.write(mil), {{"x", input}}));
        const auto xs = elements(*input);
        const bool halfWeights = std::string(c.weights) == "fp16";
        const auto held = [&](double v) {
            return halfWeights ? static_cast<double>(stored(v)) : static_cast<float>(v);
        };
        std::vector<double> expected;
        for (std::int64_t r = 0; r < c.rows; ++r) {
            for (std::int64_t o = 0; o < outputs; ++o) {
                double sum = held(bias[static_cast<std::size_t>(o)]);
                for (std::int64_t i = 0; i < inputs; ++i)
                    sum += held(weight[static_cast<std::size_t>(o * inputs + i)]) *
                           xs[static_cast<std::size_t>(r * inputs + i)];
                expected.push_back(sum);
            }
        }
        if (std::string(c.values) == "fp16") {
            for (const auto value : result)
                ASSERT_EQ(value, half(static_cast<float>(value))) << "a result that is not a half";
        }
        expectClose(result, expected, tolerance(c.values));
    }
}

// Norms and reductions over an inner axis permute the tensor around it over the pool; over the
// last axis a norm copies each row as it normalizes it.
TEST(MilSplitWork, NormsAndReductionsOverAnyAxisGiveThePlainLoopsValues) {
    MilWriter mil;
    const auto x = mil.input("x", "fp32", shape);
    const auto epsilon = mil.real(1e-5);
    const auto inner =
        mil.named("inner", "layer_norm", {{"x", x}, {"axes", mil.integers({1})}, {"epsilon", epsilon}}, "fp32", shape);
    const auto last =
        mil.named("last", "layer_norm", {{"x", x}, {"axes", mil.integers({2})}, {"epsilon", epsilon}}, "fp32", shape);
    const auto sum =
        mil.named("sum", "reduce_sum", {{"x", x}, {"axes", mil.integers({1})}, {"keep_dims", mil.flag(false)}}, "fp32",
                  {blocks, width});
    mil.returns({inner, last, sum});
    BundleFolder bundles;
    const auto input = array("fp32", shape, ramp(count, 4.0));
    auto results = predict(bundles.write(mil), {{"x", input}});

    const auto xs = elements(*input);
    const auto at = [&](std::int64_t b, std::int64_t r, std::int64_t k) {
        return xs[static_cast<std::size_t>((b * rows + r) * width + k)];
    };
    // Normalizes the n values value(0) ... value(n - 1) into `into` at place(i).
    const auto normalize = [](std::int64_t n, const auto& value, const auto& place) {
        double mean = 0, variance = 0;
        for (std::int64_t i = 0; i < n; ++i)
            mean += value(i) / static_cast<double>(n);
        for (std::int64_t i = 0; i < n; ++i)
            variance += (value(i) - mean) * (value(i) - mean) / static_cast<double>(n);
        for (std::int64_t i = 0; i < n; ++i)
            place(i, (value(i) - mean) / std::sqrt(variance + 1e-5));
    };
    std::vector<double> innerExpected(count), lastExpected(count), sumExpected;
    for (std::int64_t b = 0; b < blocks; ++b) {
        for (std::int64_t k = 0; k < width; ++k) {
            normalize(
                rows, [&](std::int64_t r) { return at(b, r, k); },
                [&](std::int64_t r, double v) {
                    innerExpected[static_cast<std::size_t>((b * rows + r) * width + k)] = v;
                });
            sumExpected.push_back(at(b, 0, k) + at(b, 1, k) + at(b, 2, k));
        }
        for (std::int64_t r = 0; r < rows; ++r) {
            normalize(
                width, [&](std::int64_t k) { return at(b, r, k); },
                [&](std::int64_t k, double v) {
                    lastExpected[static_cast<std::size_t>((b * rows + r) * width + k)] = v;
                });
        }
    }
    expectClose(elements(*results["inner"]), innerExpected, 1e-4);
    expectClose(elements(*results["last"]), lastExpected, 1e-4);
    expectClose(elements(*results["sum"]), sumExpected, 1e-5);
}

// A part of a panel grid: where it starts (panel by panel, the order the pool hands parts out)
// and how many elements of the product it computes.
struct GridPart {
    std::int64_t firstOutput, firstRow, size;
};

// When each part, in order, goes to the thread that is free first, the time until all are done
// if one thread runs at half the speed of the others, in elements a full-speed thread computes.
double timeWithOneThreadAtHalfSpeed(std::vector<GridPart> parts, std::int64_t threads) {
    std::sort(parts.begin(), parts.end(), [](const GridPart& a, const GridPart& b) {
        return std::pair(a.firstOutput, a.firstRow) < std::pair(b.firstOutput, b.firstRow);
    });
    std::vector<double> freeAt(static_cast<std::size_t>(threads), 0.0);
    for (const auto& [firstOutput, firstRow, size] : parts) {
        const auto thread = std::min_element(freeAt.begin(), freeAt.end());
        *thread += static_cast<double>(size) * (thread == freeAt.begin() ? 2.0 : 1.0);
    }
    return *std::max_element(freeAt.begin(), freeAt.end());
}

// However a product is cut into panels of outputs and blocks of rows for a pool, every element of
// the result belongs to exactly one part, no part is wider than the thread buffer it widens into,
// and where there is work enough the parts go round the threads evenly: the thread with the most
// to do has hardly more than its share, and a thread at half speed (a core shared with another
// thread) holds the call up little, as the parts are many and small.
TEST(MilSplitWork, PanelGridsCoverTheProductOnceInEvenParts) {
    struct Case {
        std::int64_t rows, outputs, widest, threads;
        bool even; // enough work for every thread
    };
    const Case cases[] = {{1984, 1152, 682, 8, true}, {1984, 384, 170, 8, true}, {32, 1664, 157, 8, true},
                          {188, 4096, 256, 1, true},  {700, 600, 1024, 6, true}, {33, 1000, 100, 2, true},
                          {16, 1025, 1024, 4, true},  {17, 5, 64, 3, false},     {1, 1, 64, 8, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.outputs << " outputs, " << c.threads << " threads");
        const platform::coreml::mlprogram::ops::PanelParts parts(c.rows, c.outputs, c.widest, c.threads);
        platform::accelerate::ComputePool pool(static_cast<int>(c.threads));
        std::vector<std::atomic<int>> covered(static_cast<std::size_t>(c.rows * c.outputs));
        std::atomic<std::int64_t> partCount{0}, largest{0};
        std::mutex sizesMutex;
        std::vector<GridPart> taken;
        parts.run(pool, [&](std::int64_t first, std::int64_t width, std::int64_t firstRow, std::int64_t rowCount, int) {
            EXPECT_LE(width, parts.panel());
            ++partCount;
            {
                const std::lock_guard lock(sizesMutex);
                taken.push_back({first, firstRow, width * rowCount});
            }
            for (auto seen = largest.load();
                 seen < width * rowCount && !largest.compare_exchange_weak(seen, width * rowCount);) {
            }
            for (auto r = firstRow; r < firstRow + rowCount; ++r)
                for (auto o = first; o < first + width; ++o)
                    ++covered[static_cast<std::size_t>(r * c.outputs + o)];
        });
        EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](const auto& n) { return n.load() == 1; }));
        EXPECT_EQ(parts.panel() % 8, 0);
        const auto rounds = (partCount.load() + c.threads - 1) / c.threads;
        if (c.even) {
            const auto share = static_cast<double>(c.rows * c.outputs) / static_cast<double>(c.threads);
            EXPECT_LE(static_cast<double>(rounds * largest.load()), 1.1 * share);
            // The ideal: the work shared as the threads' speeds are, half a thread less of them.
            const auto ideal = share * static_cast<double>(c.threads) / (static_cast<double>(c.threads) - 0.5);
            EXPECT_LE(timeWithOneThreadAtHalfSpeed(taken, c.threads), 1.15 * ideal);
        }
    }
}

// Bits without structure for element i of piece n: NaNs with payloads, infinities, subnormals
// and negative zeros among them, which a copy must keep as they are.
template <class T> T pattern(std::size_t n, std::size_t i) {
    const auto bits = static_cast<std::uint32_t>(n * 0x01000193u + i * 2654435761u + (i >> 7));
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Joining pieces into their runs of the whole and splitting the whole back give every element's
// bits in the place the plain loops give, on one thread and on several, for runs of one element,
// of odd and of empty lengths, around the length where the copy changes its loop, for many rows
// (parts of whole rows) and for few long ones (rows cut into parts across the pieces' bounds).
TEST(MilSplitWork, AxisPiecesCopyEveryRunInPlaceOnAnyPool) {
    const struct {
        std::int64_t rows;
        std::vector<std::int64_t> runs;
    } cases[] = {{0, {3, 2}},
                 {5, {1, 1}},
                 {100001, {1, 1}},
                 {40000, {1, 3, 0, 2}},
                 {1, {200003}},
                 {2, {70001, 5, 0, 60001}},
                 {7, {17, 30000, 16, 15}},
                 {2, {1, 150000}},
                 {65537, {2}},
                 {9, {0, 0, 0}}};
    const auto check = [&](auto tag, int threads) {
        using T = decltype(tag);
        const auto sameBits = [](const std::vector<T>& a, const std::vector<T>& b) {
            return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
        };
        platform::accelerate::ComputePool pool(threads);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.runs.size() << " pieces, " << threads
                                            << " threads, " << sizeof(T) << "-byte " << (T(1) / 2 ? "floats" : "ints"));
            std::int64_t width = 0;
            for (const auto run : c.runs)
                width += run;
            std::vector<std::vector<T>> pieces;
            std::vector<T> expected(static_cast<std::size_t>(c.rows * width));
            for (std::size_t n = 0, start = 0; n < c.runs.size(); start += static_cast<std::size_t>(c.runs[n++])) {
                const auto run = static_cast<std::size_t>(c.runs[n]);
                auto& piece = pieces.emplace_back(static_cast<std::size_t>(c.rows) * run);
                for (std::size_t i = 0; i < piece.size(); ++i) {
                    piece[i] = pattern<T>(n, i);
                    expected[i / run * static_cast<std::size_t>(width) + start + i % run] = piece[i];
                }
            }
            const platform::coreml::mlprogram::ops::AxisPieces layout(c.rows, c.runs);
            std::vector<const T*> from;
            from.reserve(pieces.size());
            for (const auto& piece : pieces)
                from.push_back(piece.data());
            std::vector<T> whole(expected.size(), pattern<T>(99, 0));
            layout.join(pool, from, whole.data());
            EXPECT_TRUE(sameBits(whole, expected));

            std::vector<std::vector<T>> back;
            std::vector<T*> into;
            back.reserve(pieces.size());
            into.reserve(pieces.size());
            for (const auto& piece : pieces)
                into.push_back(back.emplace_back(piece.size(), pattern<T>(99, 1)).data());
            layout.split(pool, expected.data(), into);
            for (std::size_t n = 0; n < pieces.size(); ++n)
                EXPECT_TRUE(sameBits(back[n], pieces[n])) << "piece " << n;
        }
    };
    for (const int threads : {1, 3, 4}) {
        check(float{}, threads);
        check(std::int32_t{}, threads);
    }
}
