#include "platform/accelerate/WeightGemm.hpp"

#include "platform/accelerate/Float16.hpp"

#include "tests/support/KernelForms.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace platform::accelerate {
namespace {

std::vector<float> normalValues(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> value;
    std::vector<float> values(size);
    for (auto& v : values)
        v = value(random);
    return values;
}

// A product with padded strides, its weights as floats and as halves (the floats rounded to the
// halves' values, so both forms hold the same matrix).
struct WeightProduct {
    int m, n, k, lda, ldw, ldc;
    std::vector<float> a, w32;
    std::vector<std::uint16_t> w16;

    WeightProduct(int m_, int n_, int k_, unsigned seed)
        : m(m_), n(n_), k(k_), lda(k_ + 3), ldw(k_ + 5), ldc(n_ + 2),
          a(normalValues(static_cast<std::size_t>(m_) * lda, seed)),
          w32(normalValues(static_cast<std::size_t>(n_) * ldw, seed + 1)), w16(w32.size()) {
        convertFloatToHalf(w32, w16);
        convertHalfToFloat(w16, w32);
    }

    std::vector<float> run(bool halves, void (*kernel)(const WeightGemmArguments&)) const {
        std::vector<float> c(static_cast<std::size_t>(m) * ldc, -7.0f);
        kernel(
            {m, n, k, a.data(), lda, halves ? nullptr : w32.data(), halves ? w16.data() : nullptr, ldw, c.data(), ldc});
        return c;
    }

    double exact(int i, int j) const {
        double sum = 0;
        for (int p = 0; p < k; ++p)
            sum += static_cast<double>(a[i * lda + p]) * w32[j * ldw + p];
        return sum;
    }
    double magnitude(int i, int j) const {
        double sum = 0;
        for (int p = 0; p < k; ++p)
            sum += std::abs(static_cast<double>(a[i * lda + p]) * w32[j * ldw + p]);
        return sum;
    }
};

// Every row count through a group of four and each remainder, column counts past each tile
// width with singles left over, depths with and without a tail past the last eight.
TEST(WeightGemm, FastAndPlainKernelsGiveTheProductForBothWeightForms) {
    if (!weightGemmIsFast()) testsupport::tellFormNotRun("weight", "avx2");
    const int shapes[][3] = {{1, 1, 1}, {1, 19, 37}, {2, 11, 64}, {3, 7, 13}, {4, 9, 40}, {5, 17, 8}, {7, 3, 100}};
    for (const auto& [m, n, k] : shapes) {
        const WeightProduct p(m, n, k, static_cast<unsigned>(m * 100 + n));
        for (const bool halves : {false, true}) {
            SCOPED_TRACE(testing::Message() << m << "x" << n << "x" << k << (halves ? " fp16" : " fp32"));
            const auto fast = p.run(halves, weightGemm);
            const auto plain = p.run(halves, weightGemmPlain);
            for (int i = 0; i < m; ++i) {
                for (int j = 0; j < p.ldc; ++j) {
                    const auto at = static_cast<std::size_t>(i * p.ldc + j);
                    if (j >= n) {
                        ASSERT_EQ(fast[at], -7.0f) << "wrote past the row";
                        continue;
                    }
                    const double tolerance = 1e-6 * p.magnitude(i, j) + 1e-30;
                    ASSERT_NEAR(fast[at], p.exact(i, j), tolerance) << i << "," << j;
                    ASSERT_NEAR(plain[at], p.exact(i, j), tolerance) << i << "," << j;
                }
            }
        }
    }
}

// A decoding step's row gives the bits it gives in a batch, and a block of columns computed on
// its own (one thread's share) the bits of the whole product.
TEST(WeightGemm, ElementsDoNotDependOnTheRowsOrColumnsBesideThem) {
    const WeightProduct p(6, 21, 45, 9);
    const auto whole = p.run(true, weightGemm);
    for (int i = 0; i < p.m; ++i) {
        std::vector<float> row(static_cast<std::size_t>(p.n));
        weightGemm({1, p.n, p.k, p.a.data() + i * p.lda, p.lda, nullptr, p.w16.data(), p.ldw, row.data(), p.n});
        EXPECT_EQ(std::memcmp(row.data(), whole.data() + i * p.ldc, row.size() * sizeof(float)), 0) << "row " << i;
    }
    const int first = 5, count = 9;
    std::vector<float> block(static_cast<std::size_t>(p.m) * count);
    weightGemm({p.m, count, p.k, p.a.data(), p.lda, nullptr, p.w16.data() + first * p.ldw, p.ldw, block.data(), count});
    for (int i = 0; i < p.m; ++i)
        EXPECT_EQ(std::memcmp(block.data() + i * count, whole.data() + i * p.ldc + first, count * sizeof(float)), 0)
            << "row " << i;
}

TEST(WeightGemm, MalformedArgumentsAreRefused) {
    const std::vector<float> a(16), w32(16);
    const std::vector<std::uint16_t> w16(16);
    std::vector<float> c(16);
    const WeightGemmArguments cases[] = {
        {2, 2, 4, a.data(), 4, w32.data(), w16.data(), 4, c.data(), 2}, // both weight forms
        {2, 2, 4, a.data(), 4, nullptr, nullptr, 4, c.data(), 2},       // neither
        {2, 2, 4, a.data(), 3, w32.data(), nullptr, 4, c.data(), 2},    // A's stride
        {2, 2, 4, a.data(), 4, w32.data(), nullptr, 4, c.data(), 1},    // C's stride
        {-1, 2, 4, a.data(), 4, w32.data(), nullptr, 4, c.data(), 2},
    };
    for (const auto& arguments : cases) {
        EXPECT_THROW(weightGemm(arguments), std::invalid_argument);
        EXPECT_THROW(weightGemmPlain(arguments), std::invalid_argument);
    }
}

} // namespace
} // namespace platform::accelerate
