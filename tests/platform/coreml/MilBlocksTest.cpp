/*
 * Runs whole network blocks as ML Programs and compares their outputs with the same mathematics
 * done in double precision. Each test writes a program with MilWriter or ConformerBlock, predicts
 * on generated inputs, and checks the result within a tolerance. The LSTM and attention references
 * are plain loops in the test, so their index arithmetic has to follow the layout of the weights
 * and shapes given to the program. The conformer test also calls one model from several threads.
 */
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/Sigmoid.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MilConformer.hpp"
#include "tests/support/MultiArrays.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace platform::coreml;
using namespace testsupport::mil;
using testsupport::elements;

namespace {

using coremltest::sigmoid;

} // namespace

TEST(MilBlocks, ConformerBlockMatchesItsReferenceAndRunsConcurrently) {
    testsupport::TempDir dir;
    registerMLProgramFormat();
    const ConformerBlock block({12, 16, 4, 5});
    const auto x = ramp(std::size_t{12} * 16, 1.5);
    for (const auto* type : {"fp32", "fp16"}) {
        SCOPED_TRACE(type);
        const auto input = array(type, {1, 12, 16}, x);
        // The reference starts from the values read back out of the input array, so the rounding
        // of the inputs to fp16 is part of the expectation and does not use up the tolerance.
        const auto expected = block.reference(elements(*input), type);
        // The type is part of the bundle name, which keeps the two bundles apart in the shared
        // directory.
        const auto model = MLModel::load(block.write(dir.path(), std::string("Conformer") + type, type));
        const auto features = MLDictionaryFeatureProvider({{"x", MLFeatureValue(input)}});
        const auto once = elements(*model->prediction(features)->featureValue("y")->multiArrayValue());
        // fp16 rounds every intermediate result, through some twenty operations.
        expectClose(once, expected, std::string(type) == "fp16" ? 3e-2 : 1e-4);

        std::vector<std::thread> threads;
        // Sized before the threads start, so each thread assigns to its own element and the vector
        // is not reallocated meanwhile.
        std::vector<std::vector<double>> results(4);
        for (std::size_t i = 0; i < results.size(); ++i) {
            // The index is captured by value because the loop changes it while the threads run;
            // the model and the features are shared by reference.
            threads.emplace_back([&, i] {
                for (int repeat = 0; repeat < 3; ++repeat)
                    results[i] = elements(*model->prediction(features)->featureValue("y")->multiArrayValue());
            });
        }
        for (auto& thread : threads)
            thread.join();
        // Compared exactly, without the tolerance: the same model and input have to give identical
        // values, and a difference would mean that concurrent calls disturbed each other.
        for (const auto& result : results)
            EXPECT_EQ(result, once);
    }
}

// A prediction network step: an embedding of the last token, one LSTM layer over its state,
// and a projection; the state goes in and comes out as arrays.
TEST(MilBlocks, LstmDecoderStep) {
    testsupport::TempDir dir;
    constexpr std::int64_t vocabulary = 11, width = 6, hidden = 5, projected = 7;
    const auto table = ramp(vocabulary * width, 1, 0.3);
    // The four gates are stacked along the first axis, hidden rows each, so unit j of gate g is
    // row g * hidden + j. Unit 2 of gate 1 is row 7, whose input weights begin at 7 * 6 = 42.
    const auto ih = ramp(4 * hidden * width, 0.5, 0.6), hh = ramp(4 * hidden * hidden, 0.5, 0.9),
               bias = ramp(4 * hidden, 0.2, 1.2);
    const auto out = ramp(projected * hidden, 0.5, 1.5);
    MilWriter mil;
    mil.input("targets", "int32", {1, 1});
    mil.input("h_in", "fp32", {1, 1, hidden});
    mil.input("c_in", "fp32", {1, 1, hidden});
    const auto embedded = mil.op(
        "gather",
        {{"x", mil.constant("fp32", {vocabulary, width}, table)}, {"indices", "targets"}, {"axis", mil.integer(0)}},
        "fp32", {1, 1, width});
    // Swaps the batch and time axes into the order the LSTM takes. Both have length 1 here, so the
    // shape looks unchanged.
    const auto timeMajor =
        mil.op("transpose", {{"x", embedded}, {"perm", mil.integers({1, 0, 2})}}, "fp32", {1, 1, width});
    // The states arrive with a leading layer axis that the LSTM operation does not take; it is
    // removed here and added again by expand_dims on the way out.
    const auto h0 = mil.op("squeeze", {{"x", "h_in"}, {"axes", mil.integers({0})}}, "fp32", {1, hidden});
    const auto c0 = mil.op("squeeze", {{"x", "c_in"}, {"axes", mil.integers({0})}}, "fp32", {1, hidden});
    // Gives three results: the outputs for all time steps, then the last hidden state and the last
    // cell state. With a single step the first two hold the same values.
    const auto lstm =
        mil.ops("lstm",
                {{"x", timeMajor},
                 {"initial_h", h0},
                 {"initial_c", c0},
                 {"weight_ih", mil.constant("fp32", {4 * hidden, width}, ih)},
                 {"weight_hh", mil.constant("fp32", {4 * hidden, hidden}, hh)},
                 {"bias", mil.constant("fp32", {4 * hidden}, bias)}},
                {tensorType("fp32", {1, 1, hidden}), tensorType("fp32", {1, hidden}), tensorType("fp32", {1, hidden})});
    // The output shapes in these three raw statements are written out as 7 and 5, so they have to
    // be changed together with projected and hidden.
    mil.raw("tensor<fp32, [1, 1, 7]> decoder = linear(x = " + lstm[0] +
            ", weight = " + mil.constant("fp32", {projected, hidden}, out) + ")[name = string(\"decoder\")];");
    mil.raw("tensor<fp32, [1, 1, 5]> h_out = expand_dims(axes = " + mil.integers({0}) + ", x = " + lstm[1] +
            ")[name = string(\"h\")];");
    mil.raw("tensor<fp32, [1, 1, 5]> c_out = expand_dims(axes = " + mil.integers({0}) + ", x = " + lstm[2] +
            ")[name = string(\"c\")];");
    mil.returns({"decoder", "h_out", "c_out"});

    const auto h = ramp(hidden, 0.5, 2.0), c = ramp(hidden, 0.5, 2.5);
    const auto outputs = predict(mil.write(dir.path(), "Decoder"), {{"targets", array("int32", {1, 1}, {4})},
                                                                    {"h_in", array("fp32", {1, 1, hidden}, h)},
                                                                    {"c_in", array("fp32", {1, 1, hidden}, c)}});
    std::vector<double> newH(hidden), newC(hidden), decoder(projected);
    for (std::int64_t j = 0; j < hidden; ++j) {
        double gate[4];
        // Each gate is its bias plus the weighted embedding plus the weighted previous hidden
        // state. The embedding is row 4 of the table, for the token 4 passed as targets, and so
        // begins at 4 * 6 = 24.
        for (std::int64_t g = 0; g < 4; ++g) {
            const auto row = g * hidden + j;
            gate[g] = bias[static_cast<std::size_t>(row)];
            for (std::int64_t i = 0; i < width; ++i)
                gate[g] +=
                    ih[static_cast<std::size_t>(row * width + i)] * table[static_cast<std::size_t>(4 * width + i)];
            for (std::int64_t i = 0; i < hidden; ++i)
                gate[g] += hh[static_cast<std::size_t>(row * hidden + i)] * h[static_cast<std::size_t>(i)];
        }
        // The order of the stacked gates is input, forget, output, candidate: gate 1 scales the
        // old cell, gate 0 scales the new candidate, and the candidate alone goes through tanh.
        // Swapping rows in the weights would need the same swap here.
        newC[static_cast<std::size_t>(j)] =
            sigmoid(gate[1]) * c[static_cast<std::size_t>(j)] + sigmoid(gate[0]) * std::tanh(gate[3]);
        // Uses the new cell state, so it has to follow the line above.
        newH[static_cast<std::size_t>(j)] = sigmoid(gate[2]) * std::tanh(newC[static_cast<std::size_t>(j)]);
    }
    // The linear operation is given no bias, so the projection is a bare matrix product added up
    // from the zeros the vector starts with.
    for (std::int64_t o = 0; o < projected; ++o)
        for (std::int64_t j = 0; j < hidden; ++j)
            decoder[static_cast<std::size_t>(o)] +=
                out[static_cast<std::size_t>(o * hidden + j)] * newH[static_cast<std::size_t>(j)];
    expectClose(elements(*outputs.at("decoder")), decoder, 1e-5);
    expectClose(elements(*outputs.at("h_out")), newH, 1e-5);
    expectClose(elements(*outputs.at("c_out")), newC, 1e-5);
}

// Causal self-attention of two heads through the fused operation, with a residual and a norm.
TEST(MilBlocks, AttentionBlock) {
    testsupport::TempDir dir;
    constexpr std::int64_t frames = 5, width = 8, heads = 2, dk = 4;
    // A frame may attend to itself and to earlier ones: row 1 of the mask is 1, 1, 0, 0, 0. The
    // reference below has no mask and stops its sums at j = i instead.
    std::vector<double> causal;
    for (std::int64_t i = 0; i < frames; ++i)
        for (std::int64_t j = 0; j < frames; ++j)
            causal.push_back(j <= i);
    MilWriter mil;
    mil.input("x", "fp32", {1, frames, width});
    // Splits the width of 8 into 2 heads of 4, and the transpose then moves the heads ahead of the
    // frames. Element e of a head at frame j stays at j * width + head * dk + e in x, so frame 2,
    // head 1, element 3 is 16 + 4 + 3 = 23.
    const auto split = mil.op("reshape", {{"x", "x"}, {"shape", mil.integers({1, frames, heads, dk})}}, "fp32",
                              {1, frames, heads, dk});
    const auto byHead =
        mil.op("transpose", {{"x", split}, {"perm", mil.integers({0, 2, 1, 3})}}, "fp32", {1, heads, frames, dk});
    // Query, key and value are the same tensor, with no projections between, so the reference can
    // work on x directly.
    const auto attended = mil.op("scaled_dot_product_attention",
                                 {{"query", byHead},
                                  {"key", byHead},
                                  {"value", byHead},
                                  {"attn_mask", mil.constant("bool", {frames, frames}, causal)}},
                                 "fp32", {1, heads, frames, dk});
    // Exchanging axes 1 and 2 is its own inverse, so the same permutation restores the frame order
    // before the heads are joined.
    const auto back =
        mil.op("transpose", {{"x", attended}, {"perm", mil.integers({0, 2, 1, 3})}}, "fp32", {1, frames, heads, dk});
    const auto joined =
        mil.op("reshape", {{"x", back}, {"shape", mil.integers({1, frames, width})}}, "fp32", {1, frames, width});
    const auto residual = mil.op("add", {{"x", "x"}, {"y", joined}}, "fp32", {1, frames, width});
    // No epsilon, scale or offset is passed, so the operation uses its defaults; the reference
    // assumes an epsilon of 1e-5.
    mil.returns({mil.op("layer_norm", {{"x", residual}, {"axes", mil.integers({-1})}}, "fp32", {1, frames, width})});
    const auto x = ramp(frames * width, 1.2);
    const auto result =
        elements(*predictOne(mil.write(dir.path(), "Attention"), {{"x", array("fp32", {1, frames, width}, x)}}));

    std::vector<double> expected(x.size());
    for (std::int64_t i = 0; i < frames; ++i) {
        std::vector<double> row(static_cast<std::size_t>(width));
        for (std::int64_t head = 0; head < heads; ++head) {
            std::vector<double> weights;
            double total = 0;
            for (std::int64_t j = 0; j <= i; ++j) {
                double s = 0;
                for (std::int64_t e = 0; e < dk; ++e)
                    s += x[static_cast<std::size_t>(i * width + head * dk + e)] *
                         x[static_cast<std::size_t>(j * width + head * dk + e)];
                // The divisor 2.0 is the square root of dk = 4 and has to change with it.
                weights.push_back(std::exp(s / 2.0));
                total += weights.back();
            }
            for (std::int64_t e = 0; e < dk; ++e) {
                double s = 0;
                for (std::int64_t j = 0; j <= i; ++j)
                    s += weights[static_cast<std::size_t>(j)] / total *
                         x[static_cast<std::size_t>(j * width + head * dk + e)];
                // Adds the residual at once. The row is normalised only after both heads have
                // filled it, because mean and variance run over the full width.
                row[static_cast<std::size_t>(head * dk + e)] =
                    x[static_cast<std::size_t>(i * width + head * dk + e)] + s;
            }
        }
        double mean = 0, variance = 0;
        for (const auto v : row)
            mean += v / width;
        // Needs the finished mean, hence the second pass. It divides by width and not by width -
        // 1, and the epsilon is added inside the square root.
        for (const auto v : row)
            variance += (v - mean) * (v - mean) / width;
        for (std::int64_t c = 0; c < width; ++c)
            expected[static_cast<std::size_t>(i * width + c)] =
                (row[static_cast<std::size_t>(c)] - mean) / std::sqrt(variance + 1e-5);
    }
    expectClose(result, expected, 1e-5);
}
