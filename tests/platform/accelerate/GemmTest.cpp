/*
 * Compares the matrix routines with plain loops that sum in double precision, or with results
 * worked out by hand. Matrices are stored row by row, with a stride that may exceed the row
 * length. The main test runs each product with and without a thread pool on fresh copies of C, and
 * the rest cover matrix-vector products, the double versions, refused arguments and strided
 * copying.
 */
#include "platform/accelerate/Gemm.hpp"

#include "platform/accelerate/ComputePool.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace platform::accelerate {
namespace {

std::vector<float> randomMatrix(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> m(size);
    for (auto& x : m)
        x = value(random);
    return m;
}

// C = alpha * op(A) * op(B) + beta * C in double precision, element by element.
std::vector<float> referenceProduct(const GemmArguments& g) {
    // Has the same padded layout as C, so both use the same index; the padding stays zero here and
    // is not meant for comparison.
    std::vector<float> c(static_cast<std::size_t>(g.m) * g.ldc);
    for (int i = 0; i < g.m; ++i)
        for (int j = 0; j < g.n; ++j) {
            double sum = 0.0;
            for (int p = 0; p < g.k; ++p) {
                // A transposed operand is stored with its dimensions swapped, so element (i, p) of
                // op(A) is found at row p, column i.
                const float a = g.transposeA == Transpose::yes ? g.a[p * g.lda + i] : g.a[i * g.lda + p];
                const float b = g.transposeB == Transpose::yes ? g.b[j * g.ldb + p] : g.b[p * g.ldb + j];
                sum += static_cast<double>(a) * b;
            }
            c[static_cast<std::size_t>(i) * g.ldc + j] =
                static_cast<float>(g.alpha * sum + g.beta * g.c[static_cast<std::size_t>(i) * g.ldc + j]);
        }
    return c;
}

// The sizes describe the operands after transposition: op(A) is m by k, op(B) is k by n and C is m
// by n.
struct Case {
    Transpose ta, tb;
    int m, n, k;
    float alpha, beta;
};

TEST(Gemm, MatchesTheReferenceWithAndWithoutAPool) {
    const Case cases[] = {
        {Transpose::no, Transpose::no, 70, 33, 19, 1.0f, 0.0f},
        {Transpose::no, Transpose::yes, 129, 8, 64, 0.5f, 1.0f},
        {Transpose::yes, Transpose::no, 40, 17, 3, 1.0f, -2.0f},
        {Transpose::yes, Transpose::yes, 1, 5, 7, 2.0f, 0.0f},
    };
    ComputePool pool(4);
    for (const Case& c : cases) {
        GemmArguments g{c.ta, c.tb, c.m, c.n, c.k, c.alpha};
        const auto a = randomMatrix(static_cast<std::size_t>(c.m) * c.k, 1);
        const auto b = randomMatrix(static_cast<std::size_t>(c.k) * c.n, 2);
        auto c0 = randomMatrix(static_cast<std::size_t>(c.m) * (c.n + 2), 3);
        g.a = a.data();
        // The stride is the stored row length. In the third case op(A) is 40 by 3, so A is stored
        // as 3 rows of 40 and the stride is 40.
        g.lda = c.ta == Transpose::yes ? c.m : c.k;
        g.b = b.data();
        g.ldb = c.tb == Transpose::yes ? c.k : c.n;
        g.beta = c.beta;
        g.ldc = c.n + 2; // a padded C: the padding must stay untouched
        g.c = c0.data();
        // Computed while g.c still points to the original C, which the beta term reads.
        const auto expected = referenceProduct(g);
        for (bool pooled : {false, true}) {
            // Each run needs its own copy, because gemm overwrites C and a nonzero beta reads it:
            // a second run on the first result would give another answer.
            auto out = c0;
            g.c = out.data();
            pooled ? gemm(pool, g) : gemm(g);
            for (int i = 0; i < c.m; ++i) {
                for (int j = 0; j < c.n; ++j)
                    ASSERT_NEAR(out[i * g.ldc + j], expected[i * g.ldc + j], 1e-4f)
                        << "m=" << c.m << " pooled=" << pooled << " at " << i << "," << j;
                EXPECT_EQ(out[i * g.ldc + c.n], c0[i * g.ldc + c.n]);
            }
            // Leaves no pointer to the copy, which is destroyed at the end of this pass.
            g.c = c0.data();
        }
    }
}

TEST(Gemm, GemvMatchesTheProductInBothOrientations) {
    const int m = 9, n = 6;
    const auto a = randomMatrix(m * n, 4);
    const auto x = randomMatrix(m, 5);
    // Starts at 1 so that a beta of 0 has old content to discard.
    std::vector<float> y(n, 1.0f);
    gemv(Transpose::yes, m, n, 1.0f, a.data(), n, x.data(), 0.0f, y.data());
    for (int j = 0; j < n; ++j) {
        double sum = 0.0;
        for (int i = 0; i < m; ++i)
            sum += static_cast<double>(a[i * n + j]) * x[i];
        EXPECT_NEAR(y[j], sum, 1e-5);
    }
    std::vector<float> z(m);
    gemv(Transpose::no, m, n, 1.0f, a.data(), n, y.data(), 0.0f, z.data());
    for (int i = 0; i < m; ++i) {
        // Sums over the y that gemv returned, so rounding from the first product does not count
        // against the second.
        double sum = 0.0;
        for (int j = 0; j < n; ++j)
            sum += static_cast<double>(a[i * n + j]) * y[j];
        EXPECT_NEAR(z[i], sum, 1e-5);
    }
}

TEST(Gemm, DoubleRoutinesKeepDoublePrecision) {
    // Values whose float rounding would show: 1 + 2^-40 survives only in double precision.
    const double tiny = std::ldexp(1.0, -40);
    const double a[] = {1.0 + tiny, 2.0, 3.0, 4.0, 5.0, 6.0}; // 2 x 3
    const double b[] = {1.0, 0.0, 0.0, 1.0, 1.0, 1.0};        // 3 x 2
    double c[4] = {9, 9, 9, 9};
    gemm(DoubleGemmArguments{Transpose::no, Transpose::no, 2, 2, 3, 1.0, a, 3, b, 2, 0.0, c, 2});
    // Row 1 times column 1 is (1 + 2^-40) * 1 + 2 * 0 + 3 * 1. A double holds 4 + 2^-40 exactly,
    // so equality can be asked for; the initial 9 must vanish because beta is 0.
    EXPECT_EQ(c[0], 1.0 + tiny + 3.0);
    EXPECT_EQ(c[1], 5.0);
    EXPECT_EQ(c[2], 4.0 + 6.0);
    EXPECT_EQ(c[3], 11.0);
    const double ones[] = {1.0, 1.0};
    double columnSums[3] = {};
    gemv(Transpose::yes, 2, 3, 1.0, a, 3, ones, 0.0, columnSums);
    EXPECT_EQ(columnSums[0], 5.0 + tiny);
    EXPECT_EQ(columnSums[2], 9.0);
    // A stride of 2 is shorter than the 3 columns of a row.
    EXPECT_THROW(gemv(Transpose::no, 2, 3, 1.0, a, 2, ones, 0.0, columnSums), std::invalid_argument);
}

TEST(Gemm, RefusesStridesShorterThanARow) {
    std::vector<float> buffer(64);
    GemmArguments g{Transpose::no, Transpose::no, 4, 4, 4, 1.0f, buffer.data(), 3, buffer.data(), 4,
                    0.0f,          buffer.data(), 4};
    EXPECT_THROW(gemm(g), std::invalid_argument);
    // Makes the stride valid again, so the negative m is the only reason left to refuse.
    g.lda = 4;
    g.m = -1;
    EXPECT_THROW(gemm(g), std::invalid_argument);
}

TEST(Gemm, StridedCopyReadsAndWritesThroughStrides) {
    const float source[] = {1, 9, 2, 9, 3, 9};
    float destination[9] = {};
    // The pointer names the first element written even when the stride is negative, so the copy
    // fills indices 6, 3 and 0, while the source stride of 2 skips the nines.
    stridedCopy(3, source, 2, destination + 6, -3);
    EXPECT_EQ(destination[6], 1);
    EXPECT_EQ(destination[3], 2);
    EXPECT_EQ(destination[0], 3);
}

} // namespace
} // namespace platform::accelerate
