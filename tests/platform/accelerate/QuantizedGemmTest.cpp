/*
 * Tests products of float rows with quantized weight rows, and the expansion of those weights to
 * floats. randomProduct draws codes and block parameters and records the dense weight of each code
 * as it packs them; denseProduct multiplies the dense weights in double as a reference. Products
 * may differ from it by a rounding tolerance, while expansions must equal the dense weights
 * exactly. Arguments hold pointers into the Product and the result vector, so both must outlive
 * the call.
 */
#include "platform/accelerate/QuantizedGemm.hpp"

#include "tests/support/KernelForms.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace platform::accelerate;

namespace {

// The range bounds the codes drawn at random. A palette code is an index into a table of its
// block; any other code becomes a weight through the scale and offset of its block.
struct CodeForm {
    WeightCode code;
    int bits;
    int lowest, highest;
    bool palette;
};

const CodeForm forms[] = {
    {WeightCode::int8, 8, -128, 127, false}, {WeightCode::uint8, 8, 0, 255, false},
    {WeightCode::int4, 4, -8, 7, false},     {WeightCode::uint4, 4, 0, 15, false},
    {WeightCode::index4, 4, 0, 15, true},    {WeightCode::index8, 8, 0, 255, true},
};

// Element (row, column) of a row-major matrix with `stride` columns.
std::size_t flat(int row, int stride, int column = 0) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(column);
}

// A random quantized product, with the dense weights it stands for.
struct Product {
    // The scales and offsets hold one value for each block of each weight row, and the tables one
    // run of 16 or 256 entries. Four-bit codes lie two to a byte, so k must be even for them.
    int m, n, k, block;
    std::vector<float> a;
    std::vector<std::uint8_t> w;
    std::vector<float> scales, offsets, tables;
    std::vector<float> dense; // n × k

    QuantizedGemmArguments arguments(const CodeForm& form, std::vector<float>& c, bool withOffsets) const {
        QuantizedGemmArguments g;
        g.m = m;
        g.n = n;
        g.k = k;
        g.a = a.data();
        g.lda = k;
        g.code = form.code;
        g.w = w.data();
        // The weight stride counts bytes, not codes: at k = 96 it is 96 for 8-bit codes and 48 for
        // 4-bit ones.
        g.ldw = form.bits == 8 ? k : k / 2;
        g.block = block;
        // Either scales or tables are passed, never both, according to the form.
        g.scales = form.palette ? nullptr : scales.data();
        g.offsets = form.palette || !withOffsets ? nullptr : offsets.data();
        g.tables = form.palette ? tables.data() : nullptr;
        // Each call refills the result, so values left from an earlier kernel cannot pass for this
        // one's output.
        c.assign(flat(m, n), -1.0f);
        g.c = c.data();
        g.ldc = n;
        return g;
    }
};

// The generator is shared by reference and moves on with each draw, so adding or reordering cases
// changes the values of all later ones. k must be a multiple of block, or the last columns would
// index a block that has no parameters.
Product randomProduct(const CodeForm& form, int m, int n, int k, int block, bool withOffsets, std::mt19937& random) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::uniform_int_distribution<int> code(form.lowest, form.highest);
    Product p{m, n, k, block, {}, {}, {}, {}, {}, {}};
    for (int i = 0; i < m * k; ++i)
        p.a.push_back(value(random));
    const int blocks = k / block;
    const int entries = form.code == WeightCode::index4 ? 16 : 256;
    for (int i = 0; i < n * blocks; ++i) {
        p.scales.push_back(value(random));
        // Offsets are drawn from the range of the codes, so they are whole numbers and the
        // subtraction of offset from code is exact in float.
        p.offsets.push_back(withOffsets ? static_cast<float>(code(random)) : 0.0f);
        // The palette test in the loop condition leaves the tables empty for the other forms.
        for (int e = 0; form.palette && e < entries; ++e)
            p.tables.push_back(value(random));
    }
    p.w.assign(flat(n, form.bits == 8 ? k : k / 2), 0);
    for (int j = 0; j < n; ++j) {
        for (int q = 0; q < k; ++q) {
            const int c = code(random);
            // Blocks are numbered through all rows: with k = 48 and block = 16 a row has 3 blocks,
            // so row 1, column 20 uses block 1 * 3 + 1 = 4.
            const auto at = flat(j, blocks, q / block);
            p.dense.push_back(form.palette
                                  ? p.tables[at * static_cast<std::size_t>(entries) + static_cast<std::size_t>(c)]
                                  : p.scales[at] * (static_cast<float>(c) - p.offsets[at]));
            // The mask keeps the low bits of the two's complement form, so the 4-bit code -3 is
            // stored as 13.
            const auto bits = static_cast<unsigned>(c) & ((1u << form.bits) - 1);
            if (form.bits == 8) {
                p.w[flat(j, k, q)] = static_cast<std::uint8_t>(bits);
            } else {
                auto& byte = p.w[flat(j, k / 2, q / 2)];
                // Even columns take the low half of the byte and odd ones the high half: codes 13
                // and 2 give 13 + 2 * 16 = 45. The bytes must start at zero, since the bits are
                // only ORed in.
                byte = static_cast<std::uint8_t>(byte | (bits << (q % 2 * 4)));
            }
        }
    }
    return p;
}

// The exact product, and for each element the sum of the magnitudes of its terms (what its
// rounding error in float32 scales with).
struct Reference {
    std::vector<double> values, magnitudes;
};

Reference denseProduct(const Product& p) {
    Reference r{std::vector<double>(flat(p.m, p.n)), std::vector<double>(flat(p.m, p.n))};
    for (int i = 0; i < p.m; ++i) {
        for (int j = 0; j < p.n; ++j) {
            for (int q = 0; q < p.k; ++q) {
                // The product of two floats is exact in double, so only the additions round.
                const double term = double(p.a[flat(i, p.k, q)]) * p.dense[flat(j, p.k, q)];
                r.values[flat(i, p.n, j)] += term;
                r.magnitudes[flat(i, p.n, j)] += std::abs(term);
            }
        }
    }
    return r;
}

// A failed ASSERT leaves only this helper, not the test, so callers with long loops check
// HasFatalFailure afterwards. The bound follows the summed magnitudes, because the value itself
// can be near zero when terms cancel.
void expectNear(const std::vector<float>& actual, const Reference& expected) {
    ASSERT_EQ(actual.size(), expected.values.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected.values[i], 1e-5 * expected.magnitudes[i] + 1e-6) << "at " << i;
}

} // namespace

// The kernel sets this processor runs, by name.
std::vector<std::pair<QuantizedKernel, const char*>> availableKernels() {
    std::vector<std::pair<QuantizedKernel, const char*>> kernels;
    // The first pair is spelled out to give the list its element type; the braces after it could
    // not be deduced alone.
    for (const auto& [kernel, name] : {std::pair{QuantizedKernel::portable, "portable"},
                                       {QuantizedKernel::avx2, "avx2"},
                                       {QuantizedKernel::avx512, "avx512"}}) {
        if (quantizedKernelAvailable(kernel))
            kernels.emplace_back(kernel, name);
        else
            testsupport::tellFormNotRun("quantized", name);
    }
    return kernels;
}

// Each code read as its dense weight by every kernel set, over odd row counts, ragged column
// tiles and blocks from four columns to a whole row: multiples of 8, 16, 32 and 64 columns (the
// steps of the vector loops) and blocks that fall back to narrower loops or the plain ones.
TEST(QuantizedGemm, EveryCodeMultipliesAsItsDenseWeights) {
    std::mt19937 random(42);
    const struct {
        int k, block;
    } depths[] = {{8, 8},   {48, 16}, {64, 64},  {96, 8},    {40, 40},  {12, 4},
                  {30, 15}, {96, 32}, {192, 64}, {128, 128}, {256, 32}, {80, 16}};
    const auto kernels = availableKernels();
    for (const auto& form : forms) {
        for (const auto& depth : depths) {
            for (const int m : {1, 2, 3, 4, 5, 9}) {
                for (const int n : {1, 3, 6, 19}) {
                    for (const bool withOffsets : {false, true}) {
                        // Palette codes take no offsets, so this combination would only repeat the
                        // case without them.
                        if (form.palette && withOffsets) continue;
                        // The operands are drawn outside the kernel loop, so all kernels get the
                        // same ones, and the sequence does not depend on which kernels the
                        // processor has.
                        const auto p = randomProduct(form, m, n, depth.k, depth.block, withOffsets, random);
                        const auto expected = denseProduct(p);
                        for (const auto& [kernel, name] : kernels) {
                            SCOPED_TRACE(std::string(name) + " code " + std::to_string(static_cast<int>(form.code)) +
                                         " m " + std::to_string(m) + " n " + std::to_string(n) + " k " +
                                         std::to_string(depth.k) + " block " + std::to_string(depth.block) +
                                         (withOffsets ? " with offsets" : ""));
                            std::vector<float> c;
                            quantizedGemm(kernel, p.arguments(form, c, withOffsets));
                            expectNear(c, expected);
                            if (::testing::Test::HasFatalFailure()) return;
                        }
                        std::vector<float> c;
                        // The plain loops and the call that names no kernel are held to the same
                        // reference as the named kernels.
                        quantizedGemmPlain(p.arguments(form, c, withOffsets));
                        expectNear(c, expected);
                        quantizedGemm(p.arguments(form, c, withOffsets));
                        expectNear(c, expected);
                        if (::testing::Test::HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// Every kernel set expands each code to exactly its dense weight, in rows of a longer stride
// whose gaps it leaves alone.
TEST(QuantizedGemm, ExpansionGivesTheDenseWeights) {
    std::mt19937 random(43);
    const struct { int k, block; } depths[] = {{8, 8}, {48, 16}, {96, 32}, {128, 64}, {192, 64}, {256, 128}, {30, 15}};
    for (const auto& form : forms) {
        for (const auto& depth : depths) {
            for (const int n : {1, 3, 19}) {
                for (const bool withOffsets : {false, true}) {
                    if (form.palette && withOffsets) continue;
                    // One input row is enough, since the expansion is checked against the weights
                    // alone.
                    const auto p = randomProduct(form, 1, n, depth.k, depth.block, withOffsets, random);
                    const int ldo = depth.k + 3;
                    for (const auto& [kernel, name] : availableKernels()) {
                        SCOPED_TRACE(std::string(name) + " code " + std::to_string(static_cast<int>(form.code)) +
                                     " n " + std::to_string(n) + " k " + std::to_string(depth.k) + " block " +
                                     std::to_string(depth.block) + (withOffsets ? " with offsets" : ""));
                        std::vector<float> c, out(flat(n, ldo), -7.0f);
                        expandQuantizedWeights(kernel, p.arguments(form, c, withOffsets), out.data(), ldo);
                        for (int j = 0; j < n; ++j) {
                            // The loop runs on through the three gap columns, which must keep
                            // their -7. Equality is exact, so a kernel has to round as scale *
                            // (code - offset) does; multiplying code and offset by the scale
                            // separately could give other bits.
                            for (int q = 0; q < ldo; ++q)
                                ASSERT_EQ(out[flat(j, ldo, q)], q < depth.k ? p.dense[flat(j, depth.k, q)] : -7.0f)
                                    << "row " << j << " column " << q;
                        }
                    }
                }
            }
        }
    }
}

// Rows of codes lying further apart than their length (as in a weight file that pads its rows)
// are read at their stride, by the products and the expansions, and the bytes between them are
// left alone: each code and its weight row found where the stride puts them.
TEST(QuantizedGemm, PaddedRowsAreReadAtTheirStride) {
    std::mt19937 random(44);
    constexpr int pad = 5;
    for (const auto& form : forms) {
        for (const int m : {1, 4}) {
            const int k = 128, n = 5;
            const auto packed = randomProduct(form, m, n, k, 64, false, random);
            const auto rowBytes = static_cast<std::size_t>(form.bits == 8 ? k : k / 2);
            // The gaps are filled with 0xFF, which would read as -1 or 255 in 8-bit codes and as
            // two set nibbles in 4-bit ones, so a kernel that ignores the stride computes with
            // wrong codes.
            std::vector<std::uint8_t> padded(static_cast<std::size_t>(n) * (rowBytes + pad), 0xFF);
            for (int j = 0; j < n; ++j)
                std::copy_n(packed.w.begin() + static_cast<std::ptrdiff_t>(j * rowBytes), rowBytes,
                            padded.begin() + static_cast<std::ptrdiff_t>(j * (rowBytes + pad)));
            const auto expected = denseProduct(packed);
            for (const auto& [kernel, name] : availableKernels()) {
                SCOPED_TRACE(std::string(name) + " code " + std::to_string(static_cast<int>(form.code)) + " m " +
                             std::to_string(m));
                std::vector<float> c;
                // Only the weight pointer and its stride are replaced; the scales, tables and
                // input still come from the packed product, as padding does not change what the
                // codes mean.
                auto g = packed.arguments(form, c, false);
                g.w = padded.data();
                g.ldw = static_cast<std::ptrdiff_t>(rowBytes + pad);
                quantizedGemm(kernel, g);
                expectNear(c, expected);
                std::vector<float> out(flat(n, k));
                expandQuantizedWeights(kernel, g, out.data(), k);
                EXPECT_EQ(out, packed.dense);
            }
        }
    }
}

// Rows of no codes (k = 0, a row stride of no bytes) give sums of nothing.
TEST(QuantizedGemm, AnEmptyDepthGivesZeros) {
    // k and ldw are not set below and rely on their defaults. The single float serves as the
    // scales or as the tables, whichever the form needs, so that pointer is not null.
    const float a = 1.0f, scale = 1.0f;
    const std::uint8_t code = 0;
    for (const auto& form : forms) {
        for (const auto& [kernel, name] : availableKernels()) {
            // The result starts at -1, so the zeros must really be written even though there is
            // nothing to sum.
            std::vector<float> c(4, -1.0f);
            QuantizedGemmArguments g;
            g.m = 1;
            g.n = 4;
            g.a = &a;
            g.lda = 1;
            g.code = form.code;
            g.w = &code;
            g.block = 8;
            (form.palette ? g.tables : g.scales) = &scale;
            g.c = c.data();
            g.ldc = 4;
            quantizedGemm(kernel, g);
            EXPECT_EQ(c, std::vector<float>(4, 0.0f)) << name << " code " << static_cast<int>(form.code);
        }
    }
}

TEST(QuantizedGemm, TheBestKernelIsOneThisProcessorRuns) {
    EXPECT_TRUE(quantizedKernelAvailable(QuantizedKernel::portable));
    EXPECT_TRUE(quantizedKernelAvailable(bestQuantizedKernel()));
    // Fast means here that the best kernel is something other than the portable one.
    EXPECT_EQ(quantizedGemmIsFast(), bestQuantizedKernel() != QuantizedKernel::portable);
}

TEST(QuantizedGemm, FastKernelTakesBlocksOfEightColumns) {
    // 12 is not a multiple of 8, and 0 is refused although it is one. For 32 the answer depends
    // only on the processor.
    EXPECT_FALSE(quantizedGemmFastFor(12));
    EXPECT_FALSE(quantizedGemmFastFor(0));
    EXPECT_EQ(quantizedGemmFastFor(32), quantizedGemmIsFast());
}

TEST(QuantizedGemm, InconsistentArgumentsAreRefused) {
    std::mt19937 random(1);
    const auto p = randomProduct(forms[0], 2, 2, 16, 8, false, random);
    std::vector<float> c;
    // The base is valid, and each copy below breaks one thing, so a refusal can be traced to that
    // change.
    const auto base = p.arguments(forms[0], c, false);
    auto blocks = base;
    // Blocks of 5 do not divide the 16 columns.
    blocks.block = 5;
    auto stride = base;
    // A stride of 8 bytes is shorter than a row of 16 one-byte codes.
    stride.ldw = 8;
    auto scales = base;
    scales.scales = nullptr;
    auto tables = base;
    // The base was built for int8 and has no tables, so a palette code finds a null pointer.
    tables.code = WeightCode::index8;
    std::vector<float> out(flat(2, 16));
    for (const auto& bad : {blocks, stride, scales, tables}) {
        EXPECT_THROW(quantizedGemm(bad), std::invalid_argument);
        EXPECT_THROW(quantizedGemmPlain(bad), std::invalid_argument);
        for (const auto& [kernel, name] : availableKernels()) {
            EXPECT_THROW(quantizedGemm(kernel, bad), std::invalid_argument) << name;
            EXPECT_THROW(expandQuantizedWeights(kernel, bad, out.data(), 16), std::invalid_argument) << name;
        }
    }
    // The arguments are valid here; only the output stride of 15 is too short for 16 columns.
    EXPECT_THROW(expandQuantizedWeights(base, out.data(), 15), std::invalid_argument);
}
