/*
 * Runs the panel multiplication and its packing under each kernel the processor offers. PanelCase
 * owns random operands with padded strides; its run method packs some weight rows into a panel in
 * the kernel's own layout, then multiplies a block of input rows by it, so packing and product
 * must use the same kernel. The portable kernel is held to a double-precision reference within a
 * tolerance, and the other kernels are then held to the portable one byte for byte. Padding filled
 * with a marker value shows writes past the rows.
 */
#include "platform/accelerate/PanelGemm.hpp"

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

// The same seed gives the same values within one build of the standard library, so a failing case
// can be run again.
std::vector<float> panelValues(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> values(size);
    for (auto& v : values)
        v = value(random);
    return values;
}

// The name told for a kernel that cannot run is avx512 for everything but avx2, so a kernel added
// to this list needs a name of its own here.
std::vector<PanelKernel> panelKernels() {
    std::vector<PanelKernel> kernels;
    for (auto kernel : {PanelKernel::portable, PanelKernel::avx2, PanelKernel::avx512}) {
        if (panelKernelAvailable(kernel))
            kernels.push_back(kernel);
        else
            testsupport::tellFormNotRun("panel", kernel == PanelKernel::avx2 ? "avx2" : "avx512");
    }
    return kernels;
}

// Packed weights lie between -1 and 1, so a packer that copies values correctly cannot produce
// this marker by chance.
constexpr float unwritten = -7.0f;

// The place of element (row, column) of a matrix of row stride `stride`.
std::size_t place(int row, int stride, int column) {
    // Both factors are widened before the multiplication, so the index does not overflow an int.
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(column);
}

// A product with padded strides: x m x depth, weights rows x depth as halves (and as the floats
// they hold), a bias of unit scale.
struct PanelCase {
    // The order of declaration matters: the strides are initialized before the vectors whose sizes
    // use them, and the weights before the halves that take their size.
    int m, rows, depth, lda, ldw, ldc;
    std::vector<float> a, weights, bias;
    std::vector<std::uint16_t> halves;

    // The three operands use seed, seed + 1 and seed + 2, so they hold different values. The
    // strides exceed the row lengths by 3, 5 and 2, which keeps them positive even at depth 0.
    PanelCase(int m_, int rows_, int depth_, unsigned seed)
        : m(m_), rows(rows_), depth(depth_), lda(depth_ + 3), ldw(depth_ + 5), ldc(rows_ + 2),
          a(panelValues(static_cast<std::size_t>(m_) * lda, seed)),
          weights(panelValues(static_cast<std::size_t>(rows_) * ldw, seed + 1)),
          bias(panelValues(static_cast<std::size_t>(rows_), seed + 2)), halves(weights.size()) {
        // The weights go to half and back, so afterwards the floats hold exactly what the halves
        // hold. Without the way back, the reference in exact() would differ from the kernels by
        // the rounding of the weights.
        convertFloatToHalf(weights, halves);
        convertHalfToFloat(halves, weights);
    }

    // Rows [firstRow, firstRow + count) by weight rows [first, first + width), packed as one panel,
    // into c (m x ldc).
    void run(PanelKernel kernel, bool withBias, bool toHalf, int firstRow, int count, int first, int width,
             std::vector<float>& c) const {
        const PanelShape shape{width, depth};
        // One float more than the panel needs is allocated to hold the marker checked after
        // packing. It also keeps the vector from being empty when the shape needs no floats.
        std::vector<float> panel(packedPanelFloats(kernel, shape) + 1, unwritten);
        packHalfPanel(kernel, halves.data() + static_cast<std::ptrdiff_t>(first) * ldw, ldw, shape, panel.data());
        EXPECT_EQ(panel.back(), unwritten) << "packed past the panel's size";
        PanelProduct product;
        product.m = count;
        product.a = a.data() + static_cast<std::ptrdiff_t>(firstRow) * lda;
        product.lda = lda;
        product.panel = panel.data();
        product.shape = shape;
        // Input rows are rows of c, and weight rows are its columns. With ldc 98, the block at row
        // 7 and weight row 32 starts at 7 * 98 + 32 = 718.
        product.c = c.data() + static_cast<std::ptrdiff_t>(firstRow) * ldc + first;
        product.ldc = ldc;
        // The bias has one value for each weight row, so it moves along with the first weight row
        // of the panel.
        product.bias = withBias ? bias.data() + first : nullptr;
        product.toHalf = toHalf;
        multiplyPanel(kernel, product);
    }

    std::vector<float> whole(PanelKernel kernel, bool withBias, bool toHalf) const {
        // Each row of c has two columns beyond the weight rows; they must still hold the marker
        // after the product.
        std::vector<float> c(static_cast<std::size_t>(m) * ldc, unwritten);
        run(kernel, withBias, toHalf, 0, m, 0, rows, c);
        return c;
    }

    double exact(int i, int j, bool withBias) const {
        // The sum is kept in double, where the product of two floats is exact, so its own error is
        // tiny beside the tolerance.
        double sum = withBias ? bias[static_cast<std::size_t>(j)] : 0.0;
        for (int p = 0; p < depth; ++p)
            sum += static_cast<double>(a[place(i, lda, p)]) * weights[place(j, ldw, p)];
        return sum;
    }
    double magnitude(int i, int j) const {
        // Starting at 1 covers the bias, whose magnitude is at most 1, and keeps the tolerance
        // above zero at depth 0.
        double sum = 1;
        for (int p = 0; p < depth; ++p)
            sum += std::abs(static_cast<double>(a[place(i, lda, p)]) * weights[place(j, ldw, p)]);
        return sum;
    }
};

// Row counts through whole tiles of 12 (AVX-512) and 6 (AVX2) rows and every remainder of the
// smaller, weight rows past each tile width (16 and 32) with a part of a tile left over (of less
// than, exactly and more than half a tile), depths with and without a tail past the last eight,
// and none at all.
TEST(PanelGemm, EveryKernelGivesTheProductWithTheSameBitsAsThePlainLoops) {
    const int shapes[][3] = {{1, 1, 1}, {5, 17, 8},   {12, 32, 16}, {13, 33, 9}, {25, 70, 67}, {30, 16, 100},
                             {7, 3, 0}, {23, 45, 33}, {9, 11, 24},  {16, 29, 5}, {8, 40, 12}};
    for (const auto& [m, rows, depth] : shapes) {
        const PanelCase p(m, rows, depth, static_cast<unsigned>(m * 100 + rows));
        for (const bool withBias : {false, true}) {
            for (const bool toHalf : {false, true}) {
                const auto plain = p.whole(PanelKernel::portable, withBias, toHalf);
                for (int i = 0; i < m; ++i) {
                    for (int j = 0; j < p.ldc; ++j) {
                        const auto value = plain[place(i, p.ldc, j)];
                        if (j >= rows) {
                            ASSERT_EQ(value, unwritten) << "wrote past the row";
                            continue;
                        }
                        const auto exact = p.exact(i, j, withBias);
                        // The tolerance scales with the magnitudes of the terms, because terms
                        // that cancel leave a small sum with the rounding error of large ones. For
                        // half results it grows by 1/1024 of the value, twice the worst rounding
                        // of a normal half (1/2048), and by 1e-7 for subnormal halves, which lie
                        // 2^-24 or about 6e-8 apart.
                        const double tolerance =
                            1e-6 * p.magnitude(i, j) + (toHalf ? std::abs(exact) / 1024 + 1e-7 : 0.0);
                        ASSERT_NEAR(value, exact, tolerance)
                            << m << "x" << rows << "x" << depth << " at " << i << "," << j;
                    }
                }
                for (const auto kernel : panelKernels()) {
                    SCOPED_TRACE(testing::Message()
                                 << m << "x" << rows << "x" << depth << " kernel " << static_cast<int>(kernel)
                                 << (withBias ? " bias" : "") << (toHalf ? " half" : ""));
                    const auto fast = p.whole(kernel, withBias, toHalf);
                    // Comparing bytes is stricter than comparing floats: it tells -0.0 from 0.0,
                    // and it covers the padding columns too.
                    ASSERT_EQ(0, std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)));
                }
            }
        }
    }
}

// A product computed in blocks of rows and panels of weight rows, as threads split it, gives the
// bits of the product made at once.
TEST(PanelGemm, BlocksOfRowsAndPanelsGiveTheBitsOfTheWholeProduct) {
    const PanelCase p(29, 96, 40, 5);
    for (const auto kernel : panelKernels()) {
        SCOPED_TRACE(static_cast<int>(kernel));
        const auto whole = p.whole(kernel, true, true);
        std::vector<float> pieces(whole.size(), unwritten);
        // Each pair is a start and a count. The rows 7 + 13 + 9 make 29 and the widths 32 + 48 +
        // 16 make 96, so the pieces cover each element once; a gap would leave the marker behind.
        const int rowBlocks[][2] = {{0, 7}, {7, 13}, {20, 9}};
        const int panels[][2] = {{0, 32}, {32, 48}, {80, 16}};
        for (const auto& [firstRow, count] : rowBlocks)
            for (const auto& [first, width] : panels)
                p.run(kernel, true, true, firstRow, count, first, width, pieces);
        ASSERT_EQ(0, std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(float)));
    }
}

// Float weight rows, and the columns of the transposed matrix, pack as the halves of the same
// values do.
TEST(PanelGemm, FloatRowsAndColumnsPackAsHalvesOfTheSameValues) {
    const PanelCase p(1, 45, 19, 9);
    // The rows of the transposed matrix are 50 long for 45 weight rows, so its stride is padded as
    // well.
    std::vector<float> columns(static_cast<std::size_t>(p.depth) * 50);
    for (int j = 0; j < p.rows; ++j)
        for (int q = 0; q < p.depth; ++q)
            columns[place(q, 50, j)] = p.weights[place(j, p.ldw, q)];
    const PanelShape shape{p.rows, p.depth};
    for (const auto kernel : panelKernels()) {
        SCOPED_TRACE(static_cast<int>(kernel));
        const auto size = packedPanelFloats(kernel, shape);
        // The float panels start with the marker and the half panel with zeros, so a slot that a
        // float packer leaves unwritten makes the comparison fail.
        std::vector<float> halves(size), rows(size, unwritten), transposed(size, unwritten);
        packHalfPanel(kernel, p.halves.data(), p.ldw, shape, halves.data());
        packFloatPanel(kernel, p.weights.data(), p.ldw, shape, rows.data());
        packFloatColumns(kernel, columns.data(), 50, shape, transposed.data());
        EXPECT_EQ(rows, halves);
        EXPECT_EQ(transposed, halves);
    }
    std::vector<float> panel(packedPanelFloats(PanelKernel::portable, shape));
    // A stride of 44 cannot hold the 45 weight rows that lie side by side as columns.
    EXPECT_THROW(packFloatColumns(PanelKernel::portable, columns.data(), 44, shape, panel.data()),
                 std::invalid_argument);
}

TEST(PanelGemm, RefusesInconsistentArguments) {
    const std::vector<std::uint16_t> w(64);
    std::vector<float> panel(packedPanelFloats(PanelKernel::portable, {4, 8}));
    // A stride of 7 is shorter than the depth of 8, so the weight rows would overlap.
    EXPECT_THROW(packHalfPanel(PanelKernel::portable, w.data(), 7, {4, 8}, panel.data()), std::invalid_argument);
    EXPECT_THROW(packedPanelFloats(PanelKernel::portable, {-1, 8}), std::invalid_argument);
    const std::vector<float> a(64);
    std::vector<float> c(64);
    PanelProduct product;
    product.m = 2;
    product.a = a.data();
    product.lda = 8;
    product.panel = panel.data();
    product.shape = {4, 8};
    product.c = c.data();
    product.ldc = 4;
    // The unbroken product has to pass first; only then do the refusals below point to the one
    // field that was changed.
    EXPECT_NO_THROW(multiplyPanel(PanelKernel::portable, product));
    for (auto broken : {&PanelProduct::lda, &PanelProduct::ldc, &PanelProduct::m}) {
        auto bad = product;
        // The value 3 is below both the depth of 8 that lda must reach and the width of 4 that ldc
        // must reach, while the row count is made negative.
        bad.*broken = broken == &PanelProduct::m ? -1 : 3;
        EXPECT_THROW(multiplyPanel(PanelKernel::portable, bad), std::invalid_argument);
    }
}

} // namespace
} // namespace platform::accelerate
