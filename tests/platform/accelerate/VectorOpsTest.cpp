/*
 * Checks the vector helpers against scalar answers: hand-written maxima, a closed formula for
 * sums, and the <cmath> functions. Inputs and outputs are float vectors that the caller sizes
 * before the call. Comparisons are exact wherever the result is representable or must match the
 * scalar function bit for value. Operands or outputs of differing length have to raise
 * std::length_error.
 */
#include "platform/accelerate/VectorOps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

using namespace platform::accelerate;

TEST(VectorOps, MaximumWithIndexTakesTheFirstOfEqualMaxima) {
    struct Case {
        std::vector<float> values;
        float value;
        std::size_t index;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // An empty input gives -inf at index 0, the same answer as {-inf, -inf}, so callers cannot
    // tell the two apart from the result.
    for (const auto& c : {Case{{1, 3, 2, 3}, 3, 1}, Case{{-5, -7}, -5, 0}, Case{{-inf, -inf}, -inf, 0},
                          Case{{0, 0, 0, 9}, 9, 3}, Case{{}, -inf, 0}}) {
        auto best = maximumWithIndex(c.values);
        EXPECT_EQ(best.value, c.value);
        EXPECT_EQ(best.index, c.index);
    }
}

TEST(VectorOps, SumsAndDotsCoverEveryLane) {
    // Lengths around the eight-lane blocks catch a dropped or doubled tail element.
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 17u, 100u}) {
        std::vector<float> a(n), b(n);
        std::iota(a.begin(), a.end(), 1.0f);
        std::fill(b.begin(), b.end(), 2.0f);
        // Integer formula for 1 + ... + n: n = 100 gives 5050, and the dot product with twos
        // 10100. Whole numbers this small add exactly in float, so the order in which lanes are
        // summed cannot change the result.
        const float expectedSum = static_cast<float>(n * (n + 1) / 2);
        EXPECT_EQ(sum(a), expectedSum) << n;
        EXPECT_EQ(dot(a, b), 2 * expectedSum) << n;
    }
    std::vector<float> three(3), four(4);
    EXPECT_THROW(dot(three, four), std::length_error);
}

TEST(VectorOps, ScaleAndExpWriteInPlaceOrElsewhere) {
    std::vector<float> values{1, -2, 0.5f};
    // Input and output are the same vector here, so scale must work when they overlap completely.
    scale(values, 2.0f, values);
    EXPECT_EQ(values, (std::vector<float>{2, -4, 1}));

    std::vector<float> exps(3);
    exp(std::vector<float>{0.0f, 1.0f, -std::numeric_limits<float>::infinity()}, exps);
    EXPECT_FLOAT_EQ(exps[0], 1.0f);
    EXPECT_FLOAT_EQ(exps[1], std::exp(1.0f));
    EXPECT_EQ(exps[2], 0.0f);

    std::vector<float> small(2);
    EXPECT_THROW(scale(values, 1.0f, small), std::length_error);
}

TEST(VectorOps, ElementwiseFunctionsMatchTheScalarOnesAndKeepIeeeEdges) {
    const std::vector<float> x{0.0f, -0.0f, 0.5f, -2.0f, 3.0f, 1e-30f};
    std::vector<float> out(x.size());
    platform::accelerate::sin(x, out);
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(out[i], std::sin(x[i]));
    platform::accelerate::tanh(x, out);
    EXPECT_EQ(out[4], std::tanh(3.0f));
    platform::accelerate::sqrt(x, out);
    EXPECT_EQ(out[2], std::sqrt(0.5f));
    EXPECT_TRUE(std::isnan(out[3]));

    // Bins whose imaginary part is +0: the phase is 0 or pi by the sign of the real part.
    const std::vector<float> y{0.0f, 0.0f, -0.0f, 1.0f};
    // Pairs (y, re) give (+0, 2) → 0, (+0, -2) → pi, (-0, -2) → -pi and (1, 0) → pi/2.
    const std::vector<float> re{2.0f, -2.0f, -2.0f, 0.0f};
    std::vector<float> phase(4);
    platform::accelerate::atan2(y, re, phase);
    EXPECT_EQ(phase,
              (std::vector<float>{0.0f, std::atan2(0.0f, -2.0f), std::atan2(-0.0f, -2.0f), std::atan2(1.0f, 0.0f)}));
    EXPECT_FLOAT_EQ(phase[1], 3.14159265f);
    // y has four elements and x six.
    EXPECT_THROW(platform::accelerate::atan2(y, x, phase), std::length_error);
    std::vector<float> shortOut(2);
    EXPECT_THROW(platform::accelerate::sin(x, shortOut), std::length_error);
}
