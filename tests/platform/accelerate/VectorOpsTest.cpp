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
        const float expectedSum = static_cast<float>(n * (n + 1) / 2);
        EXPECT_EQ(sum(a), expectedSum) << n;
        EXPECT_EQ(dot(a, b), 2 * expectedSum) << n;
    }
    std::vector<float> three(3), four(4);
    EXPECT_THROW(dot(three, four), std::length_error);
}

TEST(VectorOps, ScaleAndExpWriteInPlaceOrElsewhere) {
    std::vector<float> values{1, -2, 0.5f};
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
