/*
 * Checks convolution, transposed convolution, pooling and upsampling by building ML programs,
 * running them through prediction and comparing the outputs with values worked out here. A test
 * describes a program with a MilWriter, has the fixture's bundle folder write it, feeds it arrays
 * and reads the outputs back as doubles. For plain convolutions a direct nested-loop sum gives
 * both the expected numbers and the output shape the program has to declare, so it must run before
 * the program is built. Transposed convolutions are compared with a scatter loop, pooling and
 * upsampling with values written out by hand.
 */
#include "tests/support/MilBundle.hpp"
#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace testsupport::mil;
using testsupport::elements;
using Shape = std::vector<std::int64_t>;

namespace {

// A plain convolution over 1 or 2 spatial dims, with the padding each pad type gives.
struct ConvCase {
    // Goes into the failure trace after the element type, so a failing row can be told from the
    // others.
    const char* what;
    // x is [N, Cin, *spatial] and w is [Cout, Cin / groups, *kernel]. A depthwise row such as {3,
    // 1, 5} with 3 groups therefore has a second weight axis of 1.
    Shape x, w;
    std::int64_t groups;
    // One entry per spatial dimension, so index d here goes with x[d + 2] and w[d + 2].
    std::vector<std::int64_t> strides, dilations;
    // "custom" reads pad and "valid" pads nothing. Other values take the computed padding, where
    // "same" puts an odd element after and anything else puts it before.
    std::string padType;
    // Before and after for one dimension, then for the next: {1, 0, 2, 1} adds 1 row above, none
    // below, 2 columns on the left and 1 on the right. Must hold two entries per spatial dimension
    // when padType is "custom".
    std::vector<std::int64_t> pad; // custom pads
};

// Sums the kernel products for one output element at a time, with no blocking or reordering, and
// returns them in row-major order of outShape. outShape is overwritten, so callers can pass an
// empty one. An empty bias counts as zero.
std::vector<double> referenceConv(const ConvCase& c, const std::vector<double>& x, const std::vector<double>& w,
                                  const std::vector<double>& bias, Shape& outShape) {
    const auto rank = c.x.size() - 2;
    std::vector<std::int64_t> before(rank), out(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        const auto size = c.x[d + 2], k = c.w[d + 2], s = c.strides[d], dil = c.dilations[d];
        // The span of input a dilated kernel covers: 3 taps with dilation 2 reach over (3 - 1) * 2
        // + 1 = 5 elements.
        const auto effective = (k - 1) * dil + 1;
        std::int64_t b = 0, a = 0;
        if (c.padType == "custom") {
            b = c.pad[2 * d];
            a = c.pad[2 * d + 1];
        } else if (c.padType != "valid") {
            // Padding that makes the output length the input length over the stride, rounded up.
            // Size 5, kernel 3 and stride 2 should give 3 outputs, so 2 * 3 - 5 + 3 - 2 = 2. A
            // stride longer than the kernel can make this negative (size 4, kernel 1, stride 2
            // gives -1), hence the floor of zero.
            const auto total = std::max<std::int64_t>(0, s * ((size + s - 1) / s) - size + effective - s);
            // The two types differ only for an odd total. Width 6 with kernel 2 and stride 1 needs
            // 1 element: "same" puts 0 before and 1 after, "same_lower" 1 before and 0 after.
            b = c.padType == "same" ? total / 2 : total - total / 2;
            a = total - b;
        }
        before[d] = b;
        // Integer division drops a last step that doesn't fit. Size 23 with pads 3 and 2, span 5
        // and stride 3 gives 23 / 3 + 1 = 8 outputs.
        out[d] = (size + b + a - effective) / s + 1;
    }
    // groups must divide the output channels. 6 outputs in 2 groups make coutG 3, while the
    // weight's second axis already holds the input channels of one group.
    const auto cout = c.w[0], cinG = c.w[1], coutG = cout / c.groups;
    outShape = {c.x[0], cout};
    outShape.insert(outShape.end(), out.begin(), out.end());
    // From here a 1-D case is a 2-D one of height 1, with stride and dilation 1 and no padding in
    // that direction, so one set of loops serves both ranks.
    const auto H = rank == 2 ? c.x[2] : 1, W = c.x.back();
    const auto KH = rank == 2 ? c.w[2] : 1, KW = c.w.back();
    const auto OH = rank == 2 ? out[0] : 1, OW = out.back();
    const auto sh = rank == 2 ? c.strides[0] : 1, sw = c.strides.back();
    const auto dh = rank == 2 ? c.dilations[0] : 1, dw = c.dilations.back();
    const auto bh = rank == 2 ? before[0] : 0, bw = before.back();
    std::vector<double> result;
    for (std::int64_t n = 0; n < c.x[0]; ++n)
        for (std::int64_t o = 0; o < cout; ++o)
            for (std::int64_t i = 0; i < OH; ++i)
                for (std::int64_t j = 0; j < OW; ++j) {
                    double s = bias.empty() ? 0 : bias[static_cast<std::size_t>(o)];
                    // Outputs are split into consecutive runs by group. With 6 outputs, 2 groups
                    // and 2 inputs per group, outputs 0 to 2 read channels 0 and 1, and outputs 3
                    // to 5 read channels 2 and 3.
                    const auto group = o / coutG;
                    for (std::int64_t ci = 0; ci < cinG; ++ci)
                        for (std::int64_t ki = 0; ki < KH; ++ki)
                            for (std::int64_t kj = 0; kj < KW; ++kj) {
                                // Position in the unpadded input, which is negative inside the
                                // leading padding. These have to stay signed for the test below to
                                // work.
                                const auto y = i * sh - bh + ki * dh, z = j * sw - bw + kj * dw;
                                // Padding contributes zero, so those taps are skipped. In the row
                                // with 5 columns, kernel 2, stride 2 and pads 6 and 7, the first
                                // output looks at columns -6 and -5 and is left with just its
                                // bias.
                                if (y < 0 || y >= H || z < 0 || z >= W) continue;
                                const auto channel = group * cinG + ci;
                                s += x[static_cast<std::size_t>(((n * c.x[1] + channel) * H + y) * W + z)] *
                                     w[static_cast<std::size_t>(((o * cinG + ci) * KH + ki) * KW + kj)];
                            }
                    // Appending relies on the loop order batch, channel, row, column, which is the
                    // row-major order of outShape.
                    result.push_back(s);
                }
    return result;
}

// GoogleTest builds a new fixture for each test, so the tests don't share a bundle folder.
class MilConvolutionTest : public ::testing::Test {
protected:
    BundleFolder bundles_;
};

} // namespace

// Runs each row in both precisions with a bias, and checks the output shape as well as the values.
TEST_F(MilConvolutionTest, ConvolutionPadsStridesDilationsAndGroups) {
    const ConvCase cases[] = {
        // same with an odd total padding puts the extra element after
        {"1-D grouped, strided, dilated, same", {1, 4, 9}, {6, 2, 3}, 2, {2}, {2}, "same", {}},
        {"1-D depthwise, custom", {2, 3, 10}, {3, 1, 5}, 3, {1}, {1}, "custom", {2, 1}},
        {"2-D same_lower", {1, 2, 5, 6}, {4, 2, 3, 2}, 1, {2, 1}, {1, 1}, "same_lower", {}},
        {"2-D pointwise", {1, 3, 2, 3}, {5, 3, 1, 1}, 1, {1, 1}, {1, 1}, "valid", {}},
        // pointwise over many columns: blocks of columns against blocks of weight rows
        {"1-D pointwise in blocks", {1, 40, 301}, {70, 40, 1}, 1, {1}, {1}, "valid", {}},
        // 1-D columns: odd lengths, strides and dilations, pads wider than the kernel
        {"1-D strided, dilated, custom", {1, 5, 23}, {7, 5, 3}, 1, {3}, {2}, "custom", {3, 2}},
        {"1-D pads past the kernel", {2, 3, 5}, {6, 3, 2}, 1, {2}, {1}, "custom", {6, 7}},
        {"1-D in parts of time", {1, 128, 601}, {6, 128, 9}, 1, {1}, {2}, "same", {}},           // 256, 256, 89 outputs
        {"1-D with the bias added in parts", {1, 8, 700}, {64, 8, 3}, 1, {1}, {1}, "valid", {}}, // 64 planes
        // few output channels: added along time without columns
        {"1-D few outputs, strided, dilated", {2, 6, 31}, {3, 6, 5}, 1, {2}, {3}, "custom", {4, 1}},
        {"1-D one output, same", {1, 8, 17}, {1, 8, 7}, 1, {1}, {1}, "same", {}},
        {"1-D few outputs, pads past the kernel", {1, 2, 4}, {2, 2, 3}, 1, {3}, {2}, "custom", {7, 6}},
        // more output channels than one panel of widened weights holds (the last panel narrower)
        {"1-D in panels of output channels", {1, 64, 41}, {520, 64, 9}, 1, {1}, {1}, "same", {}},
        {"2-D in panels of output channels", {1, 4, 5, 6}, {1100, 4, 3, 2}, 1, {2, 1}, {1, 2}, "custom", {1, 0, 2, 1}},
    };
    for (const auto* type : {"fp32", "fp16"}) {
        for (const auto& each : cases) {
            SCOPED_TRACE(std::string(type) + " " + each.what);
            // The sizes follow the weight shape and its first axis, so a new row in the table
            // needs no data of its own.
            const auto weights = ramp(countOf(each.w), 0.7, 0.3);
            const auto bias = ramp(static_cast<std::size_t>(each.w[0]), 0.5, 2.0);
            // Filled in by referenceConv and then used as the declared output shape of the
            // program, so the call has to come first.
            Shape outShape;
            const auto input = array(type, each.x, ramp(countOf(each.x)));
            // The weights and bias go through an array of the tested type and back, so the
            // reference sees the same rounded numbers as the program. Otherwise fp16 rounding of
            // the operands would show up as an error of the convolution.
            const auto expected = referenceConv(each, elements(*input), elements(*array(type, each.w, weights)),
                                                elements(*array(type, {each.w[0]}, bias)), outShape);
            MilWriter mil;
            mil.input("x", type, each.x);
            MilWriter::Arguments arguments{{"x", "x"},
                                           {"weight", mil.constant(type, each.w, weights)},
                                           {"bias", mil.constant(type, {each.w[0]}, bias)},
                                           {"strides", mil.integers(each.strides)},
                                           {"dilations", mil.integers(each.dilations)},
                                           {"groups", mil.integer(each.groups)},
                                           {"pad_type", mil.text(each.padType)}};
            if (!each.pad.empty()) arguments.emplace_back("pad", mil.integers(each.pad));
            mil.returns({mil.op("conv", arguments, type, outShape)});
            const auto result = predictOne(bundles_.write(mil), {{"x", input}});
            EXPECT_EQ(result->shape(), outShape);
            // An output can sum many rounded products, 128 * 9 = 1152 of them in the row split
            // into parts of time, so the bound is four times the usual one.
            expectClose(elements(*result), expected, 4 * tolerance(type));
        }
    }
}

// The weight has 1025 * 1024 = 1,049,600 half-precision values, or 2,099,200 bytes. With 1025
// rows, splitting into blocks of any even number of rows leaves a shorter last block.
TEST_F(MilConvolutionTest, LargeHalfPrecisionWeightsAreWidenedBlockByBlock) {
    const ConvCase big{"pointwise", {1, 1024, 2}, {1025, 1024, 1}, 1, {1}, {1}, "valid", {}};
    const auto weights = ramp(countOf(big.w), 0.05, 0.1);
    const auto input = array("fp16", big.x, ramp(countOf(big.x), 1));
    Shape outShape;
    const auto expected = referenceConv(big, elements(*input), elements(*array("fp16", big.w, weights)), {}, outShape);
    MilWriter mil;
    mil.input("x", "fp16", big.x);
    // Strides, dilations, groups, padding and bias are left out, so the operation's defaults
    // apply. They have to mean the same as the stride 1, "valid", ungrouped and bias-free case
    // given to the reference.
    mil.returns({mil.op("conv", {{"x", "x"}, {"weight", mil.constant("fp16", big.w, weights)}}, "fp16", outShape)});
    expectClose(elements(*predictOne(bundles_.write(mil), {{"x", input}})), expected, 4 * tolerance("fp16"));
}

// A small fixed case, run once with an explicit pad and once as "valid", compared with a scatter
// written out in the test.
TEST_F(MilConvolutionTest, TransposedConvolution) {
    // x [1, 2, 4], weight [C_in 2, C_out 3, K 3], stride 2, custom pad (1, 0): output length 2·3 + 3 − 1 = 8.
    const auto xv = ramp(8), wv = ramp(18, 0.5, 0.7);
    for (const auto* padType : {"custom", "valid"}) {
        SCOPED_TRACE(padType);
        const std::int64_t before = std::string(padType) == "custom" ? 1 : 0;
        // Unpadded, the output has (4 - 1) * 2 + 3 = 9 elements. The pad of a transposed
        // convolution trims the output, so one leading element takes it to 8.
        const std::int64_t length = 9 - before;
        MilWriter mil;
        mil.input("x", "fp32", {1, 2, 4});
        // pad is passed in both runs. Under "valid" it is {0, 0}, which trims nothing whether or
        // not it is read.
        mil.returns({mil.op("conv_transpose",
                            {{"x", "x"},
                             {"weight", mil.constant("fp32", {2, 3, 3}, wv)},
                             {"strides", mil.integers({2})},
                             {"pad_type", mil.text(padType)},
                             {"pad", mil.integers({before, 0})}},
                            "fp32", {1, 3, length})});
        std::vector<double> expected(static_cast<std::size_t>(3 * length), 0.0);
        for (std::size_t ci = 0; ci < 2; ++ci)
            for (std::size_t co = 0; co < 3; ++co)
                for (std::size_t i = 0; i < 4; ++i)
                    for (std::size_t k = 0; k < 3; ++k) {
                        // The sum is cast to signed before the subtraction, so i = 0, k = 0 with
                        // one trimmed element gives -1 and is dropped instead of wrapping around.
                        // Neighbouring inputs overlap: i = 0, k = 2 and i = 1, k = 0 land on the
                        // same element, which is why values are added and not assigned.
                        const auto at = static_cast<std::int64_t>(i * 2 + k) - before;
                        if (at >= 0 && at < length)
                            expected[co * static_cast<std::size_t>(length) + static_cast<std::size_t>(at)] +=
                                xv[ci * 4 + i] * wv[(ci * 3 + co) * 3 + k];
                    }
        expectClose(elements(*predictOne(bundles_.write(mil), {{"x", array("fp32", {1, 2, 4}, xv)}})), expected, 1e-5);
    }
}

// Transposed convolutions over odd lengths with strides, dilations, pads and groups, against
// the scatter they stand for: out[g·Cout + co, i·s + k·d - before] += x[g·Cin + ci, i] · w[g·Cin + ci, co, k].
TEST_F(MilConvolutionTest, TransposedConvolutionStridesDilationsPadsAndGroups) {
    // Unlike ConvCase, the weight's first axis counts all input channels and its second the
    // outputs of one group. There is no pad type, as these rows use custom pads.
    struct Case {
        const char* what;
        Shape x, w; // w [Cin, Cout / groups, *K]
        std::int64_t groups;
        std::vector<std::int64_t> strides, dilations, pad;
    };
    const Case cases[] = {
        {"1-D stride 3, dilation 2", {1, 3, 7}, {3, 4, 3}, 1, {3}, {2}, {2, 1}},
        {"1-D grouped, upsampling by 4", {2, 4, 9}, {4, 3, 8}, 2, {4}, {1}, {2, 2}},
        {"1-D pads past the kernel", {1, 2, 9}, {2, 2, 3}, 1, {1}, {1}, {4, 3}},
        {"2-D strided", {1, 2, 3, 4}, {2, 3, 2, 3}, 1, {2, 1}, {1, 2}, {1, 0, 0, 1}},
        // more output columns (channels × taps) per group than one panel of widened weights holds
        {"1-D grouped, in panels", {1, 4, 7}, {4, 131, 9}, 2, {3}, {1}, {4, 2}},
    };
    for (const auto* type : {"fp32", "fp16"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(type) + " " + c.what);
            const auto rank = c.x.size() - 2;
            // The grouped row with w {4, 3, 8} and 2 groups has 2 inputs and 3 outputs per group,
            // so 6 output channels.
            const auto inG = c.x[1] / c.groups, outG = c.w[1], outChannels = outG * c.groups;
            // The length is the full scatter span less both pads. Upsampling 9 elements by 4 with
            // kernel 8 and pads 2 and 2 gives 8 * 4 + 7 + 1 - 4 = 36, four times the input.
            Shape outShape{c.x[0], outChannels};
            for (std::size_t d = 0; d < rank; ++d)
                outShape.push_back((c.x[d + 2] - 1) * c.strides[d] + (c.w[d + 2] - 1) * c.dilations[d] + 1 -
                                   c.pad[2 * d] - c.pad[2 * d + 1]);
            // The reference takes the values as the bundle holds them.
            const auto xv = elements(*array(type, c.x, ramp(countOf(c.x))));
            const auto wv = elements(*array(type, c.w, ramp(countOf(c.w), 0.7, 0.4)));
            // 1-D cases as 2-D ones of height 1.
            const auto H = rank == 2 ? c.x[2] : 1, W = c.x.back(), KH = rank == 2 ? c.w[2] : 1, KW = c.w.back();
            const auto OH = rank == 2 ? outShape[2] : 1, OW = outShape.back();
            const auto sh = rank == 2 ? c.strides[0] : 1, sw = c.strides.back();
            const auto dh = rank == 2 ? c.dilations[0] : 1, dw = c.dilations.back();
            // Just the leading pads shift positions; the trailing ones act through the shorter
            // output length. For 1-D the index 2 * rank - 2 is 0, for 2-D it is 2, the left pad.
            const auto bh = rank == 2 ? c.pad[0] : 0, bw = c.pad[2 * rank - 2];
            std::vector<double> expected(countOf(outShape), 0.0);
            for (std::int64_t n = 0; n < c.x[0]; ++n)
                for (std::int64_t ci = 0; ci < c.x[1]; ++ci)
                    for (std::int64_t co = 0; co < outG; ++co)
                        for (std::int64_t i = 0; i < H; ++i)
                            for (std::int64_t j = 0; j < W; ++j)
                                for (std::int64_t ki = 0; ki < KH; ++ki)
                                    for (std::int64_t kj = 0; kj < KW; ++kj) {
                                        const auto y = i * sh + ki * dh - bh, z = j * sw + kj * dw - bw;
                                        // Values that fall into the trimmed edges are discarded,
                                        // on the trailing side by the bounds OH and OW.
                                        if (y < 0 || y >= OH || z < 0 || z >= OW) continue;
                                        // An input channel feeds the outputs of its own group.
                                        // With 2 inputs and 3 outputs per group, ci = 3 and co = 1
                                        // give 3 / 2 * 3 + 1 = 4.
                                        const auto channel = ci / inG * outG + co;
                                        expected[static_cast<std::size_t>(((n * outChannels + channel) * OH + y) * OW +
                                                                          z)] +=
                                            xv[static_cast<std::size_t>(((n * c.x[1] + ci) * H + i) * W + j)] *
                                            wv[static_cast<std::size_t>(((ci * outG + co) * KH + ki) * KW + kj)];
                                    }
            MilWriter mil;
            mil.input("x", type, c.x);
            mil.returns({mil.op("conv_transpose",
                                {{"x", "x"},
                                 {"weight", mil.constant(type, c.w, wv)},
                                 {"strides", mil.integers(c.strides)},
                                 {"dilations", mil.integers(c.dilations)},
                                 {"groups", mil.integer(c.groups)},
                                 {"pad_type", mil.text("custom")},
                                 {"pad", mil.integers(c.pad)}},
                                type, outShape)});
            expectClose(elements(*predictOne(bundles_.write(mil), {{"x", array(type, c.x, xv)}})), expected,
                        std::string(type) == "fp32" ? 1e-5 : 4 * tolerance(type));
        }
    }
}

// Puts five operations on one input into a single program and reads their outputs by name. The
// expected values are exact in binary, so they are compared for equality.
TEST_F(MilConvolutionTest, PoolingAndUpsampling) {
    MilWriter mil;
    mil.input("x", "fp32", {1, 1, 2, 3});
    // Adds a pooling operation with 2 by 2 windows, stride 2 and one padded row on top. Rounding
    // up gives 2 output rows and 2 output columns, and the last window in both directions hangs
    // over the edge.
    const auto pooled = [&](const char* kind, bool exclude) {
        MilWriter::Arguments arguments{{"x", "x"},
                                       {"kernel_sizes", mil.integers({2, 2})},
                                       {"strides", mil.integers({2, 2})},
                                       {"pad_type", mil.text("custom")},
                                       {"pad", mil.integers({1, 0, 0, 0})},
                                       {"ceil_mode", mil.flag(true)}};
        // Max pooling takes no such argument, so the value of exclude has no effect for it.
        if (std::string(kind) == "avg_pool") arguments.emplace_back("exclude_padding_from_average", mil.flag(exclude));
        return mil.op(kind, arguments, "fp32", {1, 1, 2, 2});
    };
    const auto average = pooled("avg_pool", true);
    const auto paddedAverage = pooled("avg_pool", false);
    const auto maximum = pooled("max_pool", false);
    const auto nearest = mil.op("upsample_nearest_neighbor",
                                {{"x", "x"}, {"scale_factor_height", mil.real(2)}, {"scale_factor_width", mil.real(2)}},
                                "fp32", {1, 1, 4, 6});
    const auto bilinear = mil.op("upsample_bilinear",
                                 {{"x", "x"},
                                  {"scale_factor_height", mil.real(1.5)},
                                  {"scale_factor_width", mil.real(1)},
                                  {"align_corners", mil.flag(true)}},
                                 "fp32", {1, 1, 3, 3});
    mil.returns({average, paddedAverage, maximum, nearest, bilinear});
    // x = [[1, 2, 3], [4, 5, 6]], one padded row above; ceil mode gives a last, partial column window.
    const auto outputs = predict(bundles_.write(mil), {{"x", array("fp32", {1, 1, 2, 3}, {1, 2, 3, 4, 5, 6})}});
    EXPECT_EQ(elements(*outputs.at(average)), (std::vector<double>{1.5, 3, 4.5, 6}));
    // The declared padding counts in the divisor, but the overhang from rounding up does not: the
    // top left window gives (1 + 2) / 4 = 0.75, the top right 3 / 2 = 1.5, and the bottom left
    // stays (4 + 5) / 2 = 4.5.
    EXPECT_EQ(elements(*outputs.at(paddedAverage)), (std::vector<double>{0.75, 1.5, 4.5, 6}));
    EXPECT_EQ(elements(*outputs.at(maximum)), (std::vector<double>{2, 3, 5, 6}));
    const auto up = elements(*outputs.at(nearest));
    EXPECT_EQ(std::vector<double>(up.begin(), up.begin() + 6), (std::vector<double>{1, 1, 2, 2, 3, 3}));
    // Element 18 starts the last of the four output rows, which repeats the second input row.
    EXPECT_EQ(up[18], 4);
    // Height 2 * 1.5 = 3 with aligned corners samples the rows at 0, 0.5 and 1, so the middle row
    // is the mean of the two input rows, as in (1 + 4) / 2 = 2.5.
    EXPECT_EQ(elements(*outputs.at(bilinear)), (std::vector<double>{1, 2, 3, 2.5, 3.5, 4.5, 4, 5, 6}));
}
