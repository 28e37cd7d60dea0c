/*
 * Checks elementwise operations: unary functions, the gelu variants, broadcasting binary
 * operations, and integer, comparison, select and cast behaviour. Except in the last test,
 * expected values come from a table of C++ lambdas that state the mathematical definition in
 * double precision. A test loops over its table, builds a one-operation program per row, predicts
 * with it and compares within a tolerance. The last test runs several operations in one program
 * and compares exactly with values written by hand.
 */
#include "tests/platform/coreml/Sigmoid.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace testsupport::mil;
using testsupport::elements;

namespace {

// The unary and binary tests run once per entry; the gelu mode test uses fp32 alone.
const char* const floatTypes[] = {"fp32", "fp16"};

using coremltest::sigmoid;

// Holds the folder that the programs are written to before prediction, new for each test.
class MilElementwiseTest : public ::testing::Test {
protected:
    BundleFolder bundles_;
};

} // namespace

// Runs one 3 by 4 input through each operation in both precisions. Some references leave the
// finite range on purpose of the input: log and rsqrt of the negatives are NaN, and inverse with
// epsilon 0.5 at -0.5 is 1 / 0, infinity.
TEST_F(MilElementwiseTest, UnaryOperationsAgreeWithTheirDefinitions) {
    // Inputs cover ties for round (half to even), zero for the epsilon defaults, and negatives.
    const std::vector<double> x{-2.5, -1.5, -0.5, 0.0, 0.5, 1.5, 2.5, -0.75, 0.3, 1.25, -3.0, 2.0};
    const struct {
        const char* kind;
        // Passed as named scalar arguments in the tested type. An empty list leaves the operation
        // on its defaults, so the reference has to spell them out, as 0.01 for leaky_relu or 0.2
        // and 0.5 for sigmoid_hard.
        std::vector<std::pair<std::string, double>> parameters;
        // Works in double on a single element. For log, 1e-45f is the smallest positive float,
        // 2^-149, so the zero input gives about -103.28 and not minus infinity.
        std::function<double(double)> reference;
    } cases[] = {
        {"round", {}, [](double v) { return std::nearbyint(v); }},
        {"sign", {}, [](double v) { return v > 0   ? 1.0
                                           : v < 0 ? -1.0
                                                   : 0.0; }},
        {"log", {}, [](double v) { return std::log(v + double(1e-45f)); }}, // the default epsilon, as a float
        {"rsqrt", {}, [](double v) { return 1 / std::sqrt(v + 1e-12); }},
        {"inverse", {{"epsilon", 0.5}}, [](double v) { return 1 / (v + 0.5); }},
        {"erf", {}, [](double v) { return std::erf(v); }},
        {"gelu", {}, [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
        {"silu", {}, [](double v) { return v * sigmoid(v); }},
        {"softplus", {}, [](double v) { return std::log1p(std::exp(v)); }},
        {"elu", {{"alpha", 0.5}}, [](double v) { return v > 0 ? v : 0.5 * (std::exp(v) - 1); }},
        {"leaky_relu", {}, [](double v) { return v >= 0 ? v : 0.01 * v; }},
        {"clip", {{"alpha", -1.0}, {"beta", 1.5}}, [](double v) { return std::clamp(v, -1.0, 1.5); }},
        {"sigmoid_hard", {}, [](double v) { return std::clamp(0.2 * v + 0.5, 0.0, 1.0); }},
        {"scaled_tanh", {{"alpha", 2.0}, {"beta", 0.5}}, [](double v) { return 2 * std::tanh(0.5 * v); }},
        {"threshold", {{"alpha", 0.4}}, [](double v) { return std::max(v, 0.4); }},
    };
    for (const auto* type : floatTypes) {
        for (const auto& each : cases) {
            SCOPED_TRACE(std::string(type) + " " + each.kind);
            MilWriter mil;
            const auto in = mil.input("x", type, {3, 4});
            MilWriter::Arguments arguments{{"x", in}};
            for (const auto& [name, value] : each.parameters)
                arguments.emplace_back(name, mil.real(value, type));
            mil.returns({mil.op(each.kind, arguments, type, {3, 4})});
            const auto input = array(type, {3, 4}, x);
            std::vector<double> expected;
            // The reference takes the input as stored, because 0.3 has no exact fp32 or fp16 form
            // and its rounding should not count against the operation.
            for (const auto v : elements(*input))
                expected.push_back(each.reference(v));
            const auto result = predictOne(bundles_.write(mil), {{"x", input}});
            // The result has to keep the type of the input, which comparing values alone would not
            // show.
            EXPECT_EQ(result->dataType(), arrayType(type));
            // Index 3 is the input 0.0, where the default epsilon gives 1 / sqrt(1e-12) = 1e6. The
            // largest finite half is 65504, so the double reference has to be replaced there. The
            // index depends on the order of x above.
            if (std::string(each.kind) == "rsqrt" && std::string(type) == "fp16") {
                expected[3] = INFINITY; // 1e6 overflows half precision
            }
            expectClose(elements(*result), expected, tolerance(type));
        }
    }
}

// The modes are close but can be told apart: at 1 the exact form gives about 0.8413, the tanh form
// 0.8412 and the sigmoid form 0.8458, gaps far wider than the bound of 1e-6.
TEST_F(MilElementwiseTest, GeluModes) {
    const auto x = ramp(8, 3);
    const struct {
        const char* mode;
        std::function<double(double)> reference;
    } cases[] = {
        {"EXACT", [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
        {"TANH_APPROXIMATION",
         [](double v) { return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v))); }},
        {"SIGMOID_APPROXIMATION", [](double v) { return v * sigmoid(1.702 * v); }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.mode);
        MilWriter mil;
        mil.input("x", "fp32", {8});
        mil.returns({mil.op("gelu", {{"x", "x"}, {"mode", mil.text(each.mode)}}, "fp32", {8})});
        std::vector<double> expected;
        expected.reserve(x.size());
        for (const auto v : x)
            expected.push_back(each.reference(v));
        expectClose(elements(*predictOne(bundles_.write(mil), {{"x", array("fp32", {8}, x)}})), expected, 1e-6);
    }
}

// Combines each operation with each pair of shapes in both precisions, and checks the output shape
// as well as the values.
TEST_F(MilElementwiseTest, BinaryOperationsBroadcastLikeNumPy) {
    const struct {
        const char* kind;
        // Floor division and mod belong together: a equals b * floor(a / b) plus the remainder, so
        // -7 and 2 give -4 and 1, and the remainder has the sign of the divisor.
        std::function<double(double, double)> reference;
    } operations[] = {
        {"add", [](double a, double b) { return a + b; }},
        {"sub", [](double a, double b) { return a - b; }},
        {"real_div", [](double a, double b) { return a / b; }},
        {"floor_div", [](double a, double b) { return std::floor(a / b); }},
        {"mod", [](double a, double b) { return a - b * std::floor(a / b); }},
        {"pow", [](double a, double b) { return std::pow(std::fabs(a), b); }},
        {"maximum", [](double a, double b) { return std::max(a, b); }},
    };
    // (x shape, y shape, output shape): trailing alignment, stretching ones on both sides, scalars.
    const struct {
        // An empty shape stands for a scalar. out is written by hand and is both declared in the
        // program and expected from the prediction, so a new row has to state it correctly.
        std::vector<std::int64_t> x, y, out;
    } shapes[] = {
        {{2, 3, 4}, {3, 1}, {2, 3, 4}}, {{2, 1, 4}, {3, 1}, {2, 3, 4}},    {{4}, {2, 3, 4}, {2, 3, 4}},
        {{2, 3, 4}, {}, {2, 3, 4}},     {{1, 3, 1}, {2, 1, 5}, {2, 3, 5}},
    };
    for (const auto* type : floatTypes) {
        for (const auto& operation : operations) {
            for (const auto& shape : shapes) {
                // The trace names the ranks, not the sizes, so the first two rows of shapes both
                // read "3/2".
                SCOPED_TRACE(std::string(type) + " " + operation.kind + " " + std::to_string(shape.x.size()) + "/" +
                             std::to_string(shape.y.size()));
                MilWriter mil;
                mil.input("x", type, shape.x);
                // The scalar case is fed as a one-element array of shape {1}, since it is an input
                // of the program; the same replacement is made where its array is created.
                mil.input("y", type, shape.y.empty() ? std::vector<std::int64_t>{1} : shape.y);
                mil.returns({mil.op(operation.kind, {{"x", "x"}, {"y", "y"}}, type, shape.out)});
                // The product over no dimensions is 1, so the scalar shape still asks for one
                // value.
                const auto countOf = [](const std::vector<std::int64_t>& s) {
                    std::int64_t n = 1;
                    for (const auto d : s)
                        n *= d;
                    return static_cast<std::size_t>(n);
                };
                auto xs = ramp(countOf(shape.x), 3);
                auto ys = ramp(countOf(shape.y), 2, 1.0);
                // For pow the exponents are made non-negative. Otherwise values within 0.25 of
                // zero become 0.75, which keeps the divisors of real_div, floor_div and mod away
                // from zero, where a quotient would be infinite or very large.
                for (auto& v : ys)
                    v = std::string(operation.kind) == "pow" ? std::fabs(v) : (std::fabs(v) < 0.25 ? 0.75 : v);
                // A negative base with a fractional exponent has no real power, so the bases are
                // made non-negative too. The fabs in the reference then changes nothing.
                if (std::string(operation.kind) == "pow") {
                    for (auto& v : xs)
                        v = std::fabs(v);
                }
                const auto xa = array(type, shape.x, xs);
                const auto ya = array(type, shape.y.empty() ? std::vector<std::int64_t>{1} : shape.y, ys);
                const auto xv = elements(*xa);
                const auto yv = elements(*ya);
                // Reference: index each operand by the output coordinates, right-aligned.
                const auto n = countOf(shape.out);
                std::vector<double> expected(n);
                for (std::size_t i = 0; i < n; ++i) {
                    // Turns the flat output index i into an offset into an operand of shape s.
                    // With output {2, 3, 4}, i = 17 has the coordinates (1, 1, 1); for s = {3, 1}
                    // the last axis is pinned to 0 and the first gives 1, so the offset is 1. For
                    // a scalar the second loop doesn't run and the offset is 0.
                    const auto pick = [&](const std::vector<std::int64_t>& s) {
                        std::size_t offset = 0, stride = 1, rest = i;
                        std::vector<std::size_t> coordinates(shape.out.size());
                        // Peels coordinates off from the last axis, which varies fastest. Testing
                        // before the decrement lets an unsigned d stop at 0 without wrapping.
                        for (std::size_t d = shape.out.size(); d-- > 0;) {
                            coordinates[d] = rest % static_cast<std::size_t>(shape.out[d]);
                            rest /= static_cast<std::size_t>(shape.out[d]);
                        }
                        for (std::size_t d = s.size(); d-- > 0;) {
                            // Skips the leading output axes the operand doesn't have: with ranks 3
                            // and 2, operand axis 0 lines up with output axis 1.
                            const auto c = coordinates[d + shape.out.size() - s.size()];
                            // An axis of size 1 repeats its single element, so the coordinate is
                            // ignored there. The stride still grows by the operand's own size, not
                            // the output's.
                            offset += (s[d] == 1 ? 0 : c) * stride;
                            stride *= static_cast<std::size_t>(s[d]);
                        }
                        return offset;
                    };
                    expected[i] = operation.reference(xv[pick(shape.x)], yv[pick(shape.y)]);
                }
                const auto result = predictOne(bundles_.write(mil), {{"x", xa}, {"y", ya}});
                EXPECT_EQ(result->shape(), shape.out);
                expectClose(elements(*result), expected, 4 * tolerance(type));
            }
        }
    }
}

// Feeds two integer inputs and one float input whose columns each hold an edge case: mixed signs,
// a zero divisor, 300 for narrowing and 1e10 for saturation.
TEST_F(MilElementwiseTest, IntegerArithmeticComparisonsSelectAndCast) {
    MilWriter mil;
    mil.input("a", "int32", {6});
    mil.input("b", "int32", {6});
    mil.input("f", "fp32", {6});
    const auto quotient = mil.op("floor_div", {{"x", "a"}, {"y", "b"}}, "int32", {6});
    const auto remainder = mil.op("mod", {{"x", "a"}, {"y", "b"}}, "int32", {6});
    const auto less = mil.op("less", {{"x", "a"}, {"y", "b"}}, "bool", {6});
    // Chains on the comparison, which is thereby checked although it is not an output itself. less
    // gives 0, 1, 0, 1, 0, 0, and the constant flags turn on the first and last.
    const auto either =
        mil.op("logical_or", {{"x", less}, {"y", mil.flags({true, false, false, false, false, true})}}, "bool", {6});
    // The scalar -1 is broadcast and shows up wherever the condition is false, at indices 2 and 4.
    const auto chosen = mil.op("select", {{"cond", either}, {"a", "f"}, {"b", mil.real(-1)}}, "fp32", {6});
    const auto truncated = mil.op("cast", {{"x", "f"}, {"dtype", mil.text("int32")}}, "int32", {6});
    const auto narrow = mil.op("cast", {{"x", "a"}, {"dtype", mil.text("int8")}}, "int8", {6});
    const auto flag = mil.op("cast", {{"x", "f"}, {"dtype", mil.text("bool")}}, "bool", {6});
    mil.returns({quotient, remainder, either, chosen, truncated, narrow, flag});
    const auto outputs = predict(bundles_.write(mil), {{"a", array("int32", {6}, {7, -7, 7, -7, 300, 0})},
                                                       {"b", array("int32", {6}, {2, 2, -2, -2, 1, 0})},
                                                       {"f", array("fp32", {6}, {1.9, -1.9, 0.0, 2.5, -0.2, 1e10})}});
    // Division rounds toward −∞, the remainder takes the divisor's sign, and a zero divisor gives 0.
    EXPECT_EQ(elements(*outputs.at(quotient)), (std::vector<double>{3, -4, -4, 3, 300, 0}));
    EXPECT_EQ(elements(*outputs.at(remainder)), (std::vector<double>{1, 1, -1, -1, 0, 0}));
    EXPECT_EQ(elements(*outputs.at(either)), (std::vector<double>{1, 1, 0, 1, 0, 1}));
    // Predictions hand out bool results as int32 arrays holding 0 and 1.
    EXPECT_EQ(outputs.at(either)->dataType(), platform::coreml::MLMultiArrayDataType::int32);
    // The float literals matter: elements widens stored floats to double, and 1.9f widened is not
    // equal to the double 1.9.
    EXPECT_EQ(elements(*outputs.at(chosen)), (std::vector<double>{1.9f, -1.9f, -1, 2.5, -1, 1e10f}));
    // Floats truncate toward zero and saturate; integers wrap into a narrower type.
    EXPECT_EQ(elements(*outputs.at(truncated)), (std::vector<double>{1, -1, 0, 2, 0, 2147483647}));
    // 300 keeps its low eight bits, 300 - 256 = 44.
    EXPECT_EQ(elements(*outputs.at(narrow)), (std::vector<double>{7, -7, 7, -7, 44, 0}));
    // The cast to bool tests for nonzero and does not truncate first, so -0.2 gives 1 here
    // although it becomes 0 as an integer.
    EXPECT_EQ(elements(*outputs.at(flag)), (std::vector<double>{1, 1, 0, 1, 1, 1}));
}
