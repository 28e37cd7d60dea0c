/*
 * Runs layer, batch, instance and L2 normalization programs and compares them with references
 * computed in double. Layer and instance normalization share normalizeGroup, which is called once
 * for each set of values normalized together and fills its part of the expected list; batch and L2
 * normalization are worked out in place. Arguments that a program leaves out are tested as well,
 * since the references then use a gamma of 1, a beta of 0 and a small epsilon.
 */
#include "tests/support/MilBundle.hpp"
#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace testsupport::mil;
using testsupport::elements;

namespace {

// Normalises the values at `positions` of x in place of `out` (biased variance), then scales.
void normalizeGroup(const std::vector<double>& x, const std::vector<std::size_t>& positions, double epsilon,
                    const std::vector<double>& gamma, const std::vector<double>& beta, std::vector<double>& out) {
    // The group must not be empty, because its size is the divisor here and for the variance.
    // `out` is not resized either: it must already cover the positions, and elements outside the
    // group keep their values.
    double mean = 0;
    for (const auto p : positions)
        mean += x[p];
    mean /= static_cast<double>(positions.size());
    double variance = 0;
    for (const auto p : positions)
        variance += (x[p] - mean) * (x[p] - mean);
    variance /= static_cast<double>(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // Gamma and beta are indexed by the place within the group, not by the position in x. An
        // empty list means no scaling or shift, and a single value serves the whole group.
        const auto g = gamma.empty() ? 1.0 : gamma[gamma.size() == 1 ? 0 : i];
        const auto b = beta.empty() ? 0.0 : beta[beta.size() == 1 ? 0 : i];
        // Epsilon is added under the root, so a group of equal values divides zero by a positive
        // number and yields just b.
        out[positions[i]] = (x[positions[i]] - mean) / std::sqrt(variance + epsilon) * g + b;
    }
}

class MilNormalizationTest : public ::testing::Test {
protected:
    // Each test gets its own folder, as GoogleTest constructs the fixture anew for it.
    BundleFolder bundles_;
};

} // namespace

TEST_F(MilNormalizationTest, LayerNormOverTrailingAndInnerAxes) {
    for (const auto* type : {"fp32", "fp16"}) {
        SCOPED_TRACE(type);
        // Normalizing over the last two axes makes groups of 3 * 4 values, so gamma and beta hold
        // 12 values each, one for each place in the group.
        const auto gammaValues = ramp(12, 1, 0.5);
        const auto betaValues = ramp(12, 0.5, 2.0);
        MilWriter mil;
        mil.input("x", type, {2, 3, 4});
        const auto gamma = mil.constant(type, {3, 4}, gammaValues);
        const auto beta = mil.constant(type, {3, 4}, betaValues);
        const auto trailing = mil.op("layer_norm",
                                     {{"x", "x"},
                                      {"axes", mil.integers({-2, -1})},
                                      {"gamma", gamma},
                                      {"beta", beta},
                                      {"epsilon", mil.real(1e-3, type)}},
                                     type, {2, 3, 4});
        // Gamma, beta and epsilon are left out here, so the reference below has to use their
        // defaults: no scale, no shift and 1e-5.
        const auto middle = mil.op("layer_norm", {{"x", "x"}, {"axes", mil.integers({1})}}, type, {2, 3, 4});
        mil.returns({trailing, middle});
        const auto input = array(type, {2, 3, 4}, ramp(24, 3));
        const auto x = elements(*input);
        const auto outputs = predict(bundles_.write(mil), {{"x", input}});

        std::vector<double> expected(24);
        // Gamma and beta are rounded to the element type for the reference, since in fp16 the
        // program holds them as halves.
        const auto rounded = [&](const std::vector<double>& v) { return elements(*array(type, {12}, v)); };
        for (std::size_t n = 0; n < 2; ++n) {
            std::vector<std::size_t> positions;
            for (std::size_t i = 0; i < 12; ++i)
                positions.push_back(n * 12 + i);
            normalizeGroup(x, positions, 1e-3, rounded(gammaValues), rounded(betaValues), expected);
        }
        expectClose(elements(*outputs.at(trailing)), expected, 4 * tolerance(type));
        for (std::size_t n = 0; n < 2; ++n) {
            for (std::size_t c = 0; c < 4; ++c) {
                // Along the middle axis the members of a group lie 4 apart: for n = 1 and c = 2
                // they are 14, 18 and 22. The eight groups of three overwrite all 24 expected
                // values, so nothing is left of the first comparison.
                normalizeGroup(x, {n * 12 + c, n * 12 + 4 + c, n * 12 + 8 + c}, 1e-5, {}, {}, expected);
            }
        }
        expectClose(elements(*outputs.at(middle)), expected, 4 * tolerance(type));
    }
}

TEST_F(MilNormalizationTest, BatchInstanceAndL2Norm) {
    MilWriter mil;
    mil.input("x", "fp32", {2, 3, 4});
    // Batch normalization takes its mean and variance as constants, one per channel, and computes
    // neither from x. Beta and epsilon are omitted, so the reference adds nothing and uses 1e-5.
    const auto batch = mil.op("batch_norm",
                              {{"x", "x"},
                               {"mean", mil.constant("fp32", {3}, {0.5, -1, 0})},
                               {"variance", mil.constant("fp32", {3}, {4, 1, 0.25})},
                               {"gamma", mil.constant("fp32", {3}, {1, 2, 3})}},
                              "fp32", {2, 3, 4});
    const auto instance =
        mil.op("instance_norm", {{"x", "x"}, {"beta", mil.constant("fp32", {3}, {1, 2, 3})}}, "fp32", {2, 3, 4});
    const auto l2 = mil.op("l2_norm", {{"x", "x"}}, "fp32", {2, 3, 4});
    mil.returns({batch, instance, l2});
    const auto x = ramp(24, 2);
    const auto outputs = predict(bundles_.write(mil), {{"x", array("fp32", {2, 3, 4}, x)}});

    std::vector<double> expected(24), normalized(24);
    double squares = 0; // l2_norm covers the last three dimensions: all of a rank-3 input
    for (std::size_t i = 0; i < 24; ++i) {
        // Dimension 1 is the channel and each channel has 4 values per batch entry: element 17 is
        // in plane 4, which is channel 1 of the second entry.
        const auto c = (i / 4) % 3;
        const double mean[] = {0.5, -1, 0}, variance[] = {4, 1, 0.25};
        // The last factor is the gamma of the channel, given above as 1, 2 and 3.
        expected[i] = (x[i] - mean[c]) / std::sqrt(variance[c] + 1e-5) * double(c + 1);
        squares += x[i] * x[i];
    }
    expectClose(elements(*outputs.at(batch)), expected, 1e-5);
    // Instance normalization treats each of the 2 * 3 planes of 4 values as a group. Beta goes in
    // as a single value for the plane: plane 4 is channel 1 and gets 2.
    for (std::size_t plane = 0; plane < 6; ++plane)
        normalizeGroup(x, {plane * 4, plane * 4 + 1, plane * 4 + 2, plane * 4 + 3}, 1e-5, {}, {double(plane % 3 + 1)},
                       normalized);
    expectClose(elements(*outputs.at(instance)), normalized, 1e-5);
    // The sum of squares is complete only after the loop above, and `expected` can be reused
    // because the batch result has been compared by now. Epsilon is 1e-6 here, not the 1e-5 of the
    // other normalizations.
    for (std::size_t i = 0; i < 24; ++i)
        expected[i] = x[i] / std::sqrt(squares + 1e-6);
    expectClose(elements(*outputs.at(l2)), expected, 1e-6);
}
