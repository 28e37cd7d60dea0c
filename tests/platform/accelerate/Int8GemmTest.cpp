#include "platform/accelerate/Int8Gemm.hpp"

#include "platform/accelerate/ComputePool.hpp"

#include "tests/support/KernelForms.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace platform::accelerate {
namespace {

std::vector<std::int8_t> randomInt8(std::size_t size, unsigned seed, int low) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(low, 127);
    std::vector<std::int8_t> values(size);
    for (auto& v : values)
        v = static_cast<std::int8_t>(value(random));
    return values;
}

std::vector<float> randomScales(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(0.5f, 200.0f);
    std::vector<float> values(size);
    for (auto& v : values)
        v = value(random);
    return values;
}

struct Product {
    std::vector<std::int8_t> a, b;
    std::vector<float> aScales, bScales, bias;
    Int8GemmArguments arguments(std::vector<float>& c, int m, int n, int k, bool relu) {
        c.assign(static_cast<std::size_t>(m) * (n + 3), -1.0f);
        return {m, n, k, a.data(), aScales.data(), b.data(), bScales.data(), bias.data(), c.data(), n + 3, relu};
    }
};

Product randomProduct(int m, int n, int k) {
    // Activations never hold -128; weights may, and the extreme values must not saturate.
    return {randomInt8(static_cast<std::size_t>(m) * k, 1, -127), randomInt8(static_cast<std::size_t>(n) * k, 2, -128),
            randomScales(m, 3), randomScales(n, 4), randomScales(n, 5)};
}

TEST(Int8Gemm, ThePlainKernelComputesTheDequantizedIntegerProduct) {
    const int m = 3, n = 5, k = 70;
    auto p = randomProduct(m, n, k);
    std::vector<float> c;
    int8GemmPlain(p.arguments(c, m, n, k, false));
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            long long sum = 0;
            for (int q = 0; q < k; ++q)
                sum += p.a[i * k + q] * p.b[j * k + q];
            const double expected =
                static_cast<double>(sum) / (static_cast<double>(p.aScales[i]) * p.bScales[j]) + p.bias[j];
            EXPECT_NEAR(c[i * (n + 3) + j], expected, 1e-5 * std::fabs(expected) + 1e-6) << i << "," << j;
        }
    EXPECT_EQ(c[n], -1.0f) << "the stride padding stays untouched";
}

// The kernels this processor runs besides the portable one, with names for traces.
std::vector<std::pair<Int8Kernel, const char*>> fastKernels() {
    std::vector<std::pair<Int8Kernel, const char*>> kernels;
    for (const auto& [kernel, name] : {std::pair{Int8Kernel::avx2, "avx2"}, {Int8Kernel::avx512Vnni, "avx512 vnni"}}) {
        if (int8KernelAvailable(kernel))
            kernels.emplace_back(kernel, name);
        else
            testsupport::tellFormNotRun("int8", name);
    }
    return kernels;
}

TEST(Int8Gemm, FastKernelsAndSplitsAgreeWithThePlainOneToTheBit) {
    struct Case {
        int m, n, k;
        bool relu;
    };
    // Depths below, at and past one 32- and 64-byte chunk with tails; row and column counts that
    // leave blocks of four incomplete; the largest depth at the extremes of both operands.
    const Case cases[] = {{1, 1, 1, false},     {4, 7, 31, true},      {2, 9, 32, false},
                          {5, 130, 33, true},   {1, 513, 1024, false}, {17, 64, 96, false},
                          {3, 300, 4101, true}, {6, 6, 64, false},     {7, 11, 127, true}};
    ComputePool pool(4);
    EXPECT_TRUE(int8KernelAvailable(Int8Kernel::portable));
    EXPECT_TRUE(int8KernelAvailable(bestInt8Kernel()));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << "x" << c.k);
        auto p = randomProduct(c.m, c.n, c.k);
        std::vector<float> plain, fast, split;
        int8GemmPlain(p.arguments(plain, c.m, c.n, c.k, c.relu));
        int8Gemm(p.arguments(fast, c.m, c.n, c.k, c.relu));
        int8Gemm(pool, p.arguments(split, c.m, c.n, c.k, c.relu));
        EXPECT_EQ(fast, plain);
        EXPECT_EQ(split, plain);
        for (const auto& [kernel, name] : fastKernels()) {
            std::vector<float> chosen;
            int8Gemm(kernel, p.arguments(chosen, c.m, c.n, c.k, c.relu));
            EXPECT_EQ(chosen, plain) << name;
        }
    }
    // Every weight and activation at its extreme, at the largest depth: pair sums must not
    // saturate, and sums that pass 2^31 on the way must still come out exact.
    const int k = 1 << 17;
    Product extreme{std::vector<std::int8_t>(2 * k, -127),
                    std::vector<std::int8_t>(3 * k, -128),
                    {1.0f, 1.0f},
                    {1.0f, 1.0f, 1.0f},
                    {0.0f, 0.0f, 0.0f}};
    std::fill(extreme.a.begin() + k, extreme.a.end(), 127);
    std::fill(extreme.b.begin() + k, extreme.b.begin() + 2 * k, 127);
    std::fill(extreme.b.begin() + 2 * k, extreme.b.end(), 0);
    std::vector<float> plain;
    int8GemmPlain(extreme.arguments(plain, 2, 3, k, false));
    // Rows of three values, each followed by the three untouched values of the row stride.
    const std::vector<float> expected{127.0f * 128.0f * k,  -127.0f * 127.0f * k, 0.0f, -1.0f, -1.0f, -1.0f,
                                      -127.0f * 128.0f * k, 127.0f * 127.0f * k,  0.0f, -1.0f, -1.0f, -1.0f};
    EXPECT_EQ(plain, expected);
    for (const auto& [kernel, name] : fastKernels()) {
        std::vector<float> c;
        int8Gemm(kernel, extreme.arguments(c, 2, 3, k, false));
        EXPECT_EQ(c, expected) << name;
    }
}

// Every count of rows of A from 1 to 16 (the blocks of rows each kernel takes, and every
// remainder) against weight row counts that leave 0 to 3 past a block of four, at odd depths with
// a tail past the last chunk: every kernel, alone and split, gives the plain loops' bits. Once
// with random values and once with only the extremes, where a pair sum that saturated would show.
TEST(Int8Gemm, EveryCountOfRowsGivesThePlainBits) {
    ComputePool pool(3);
    const auto kernels = fastKernels();
    for (const bool extremes : {false, true}) {
        for (int m = 1; m <= 16; ++m) {
            for (const auto& [n, k] : {std::pair{1, 31}, {2, 77}, {3, 33}, {5, 1029}, {23, 95}, {70, 65}}) {
                SCOPED_TRACE(testing::Message() << m << "x" << n << "x" << k << (extremes ? " extremes" : ""));
                auto p = randomProduct(m, n, k);
                if (extremes) {
                    for (auto& v : p.a)
                        v = v < 0 ? -127 : 127;
                    for (auto& v : p.b)
                        v = v < 0 ? -128 : 127;
                }
                std::vector<float> plain, split;
                int8GemmPlain(p.arguments(plain, m, n, k, m % 2 == 1));
                int8Gemm(pool, p.arguments(split, m, n, k, m % 2 == 1));
                ASSERT_EQ(split, plain);
                for (const auto& [kernel, name] : kernels) {
                    std::vector<float> chosen;
                    int8Gemm(kernel, p.arguments(chosen, m, n, k, m % 2 == 1));
                    ASSERT_EQ(chosen, plain) << name;
                }
            }
        }
    }
}

TEST(Int8Gemm, RowsQuantizeWithTheirOwnScale) {
    const std::vector<float> x = {0.5f,   -1.0f, 0.25f, 0.0f,  //
                                  0.0f,   0.0f,  0.0f,  0.0f,  //
                                  127.0f, 2.5f,  3.5f,  -2.5f, //
                                  2.0f,   1.0f,  -0.5f, 0.01f};
    std::vector<std::int8_t> q(16);
    std::vector<float> scales(4);
    quantizeRows(x, 4, 4, q, scales);
    EXPECT_EQ(scales, (std::vector<float>{127.0f, 1.0f, 1.0f, 63.5f}));
    // Halves round to the even neighbour: 63.5 to 64, 2.5 to 2, 3.5 to 4, -31.75 to -32.
    EXPECT_EQ(q, (std::vector<std::int8_t>{64, -127, 32, 0, 0, 0, 0, 0, 127, 2, 4, -2, 127, 64, -32, 1}));

    const std::vector<float> tiny = {std::numeric_limits<float>::denorm_min(), 0.0f};
    quantizeRows(tiny, 1, 2, q, scales);
    EXPECT_EQ(scales[0], 1.0f) << "a scale that would overflow falls back to 1";
    EXPECT_EQ(q[0], 0);

    const std::vector<float> bad = {1.0f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_THROW(quantizeRows(bad, 1, 2, q, scales), std::domain_error);
    EXPECT_THROW(quantizeRows(x, 5, 4, q, scales), std::length_error);
}

// Rows long enough for the lanes the search for the largest magnitude runs in, and a tail past
// them: wherever the largest magnitude or a value that is not finite stands, the scale is 127
// over that magnitude, or the row is refused.
TEST(Int8Gemm, TheLargestMagnitudeAndBadValuesCountAnywhereInARow) {
    const int columns = 37;
    std::vector<std::int8_t> q(columns);
    std::vector<float> scales(1);
    for (int at = 0; at < columns; ++at) {
        SCOPED_TRACE(at);
        std::vector<float> row(columns);
        for (int p = 0; p < columns; ++p)
            row[p] = (p % 3 == 0 ? -0.25f : 0.5f) * static_cast<float>(p % 5);
        for (const float largest : {-9.0f, 9.0f}) {
            row[at] = largest;
            quantizeRows(row, 1, columns, q, scales);
            EXPECT_EQ(scales[0], 127.0f / 9.0f);
            EXPECT_EQ(q[at], largest < 0 ? -127 : 127);
        }
        for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
            row[at] = bad;
            EXPECT_THROW(quantizeRows(row, 1, columns, q, scales), std::domain_error);
        }
    }
}

} // namespace
} // namespace platform::accelerate
