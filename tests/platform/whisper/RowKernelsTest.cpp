#include "platform/whisper/RowKernels.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/whisper/TensorType.hpp"
#include "tests/platform/whisper/KernelSets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace platform::whisper;
using platform::accelerate::floatToHalf;
using platform::accelerate::halfToFloat;

namespace {

constexpr TensorType allTypes[] = {TensorType::f32,  TensorType::f16,  TensorType::q4_0, TensorType::q4_1,
                                   TensorType::q5_0, TensorType::q5_1, TensorType::q8_0, TensorType::q5_1_planar};

void put16(std::vector<std::byte>& out, std::uint16_t value) {
    out.push_back(static_cast<std::byte>(value & 0xFF));
    out.push_back(static_cast<std::byte>(value >> 8));
}

// `count` values of `type` with random bits where the type has free bits, and random finite
// scales, minimums, halves and floats elsewhere.
std::vector<std::byte> randomStored(TensorType type, std::size_t count, std::mt19937& random) {
    if (type == TensorType::q5_1_planar) {
        const auto blocks = randomStored(TensorType::q5_1, count, random);
        std::vector<std::byte> planar(blocks.size());
        packPlanarQ5_1(blocks, planar);
        return planar;
    }
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::byte> out;
    if (type == TensorType::f32) {
        for (std::size_t i = 0; i < count; ++i) {
            const float value = normal(random);
            const auto* bytes = reinterpret_cast<const std::byte*>(&value);
            out.insert(out.end(), bytes, bytes + sizeof value);
        }
        return out;
    }
    if (type == TensorType::f16) {
        for (std::size_t i = 0; i < count; ++i)
            put16(out, floatToHalf(normal(random)));
        return out;
    }
    for (std::size_t block = 0; block < count / 32; ++block) {
        put16(out, floatToHalf(0.05f * normal(random))); // scale
        if (type == TensorType::q4_1 || type == TensorType::q5_1) put16(out, floatToHalf(normal(random)));
        const std::size_t rest = tensorTypeBlockBytes(type) - (out.size() % tensorTypeBlockBytes(type));
        for (std::size_t i = 0; i < rest; ++i)
            out.push_back(static_cast<std::byte>(byte(random)));
    }
    return out;
}

std::vector<float> randomFloats(std::size_t count, std::mt19937& random) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(count);
    for (auto& value : values)
        value = normal(random);
    return values;
}

// The stored values through the scalar conversion (checked against the file writer's
// values by the model tests).
std::vector<float> reference(TensorType type, const std::vector<std::byte>& stored, std::size_t count) {
    std::vector<float> values(count);
    dequantize(type, stored, values);
    return values;
}

struct Shape {
    int rows;
    int columns;
};

} // namespace

TEST(RowKernels, DotProductsOfEveryStoredTypeMatchTheExpandedValues) {
    // Columns that leave every tail of the vector loops for the plain types.
    // Row counts below, at and past the kernels' groups of rows.
    const Shape plainShapes[] = {{3, 1}, {2, 7}, {5, 8}, {4, 9}, {3, 17}, {2, 64}, {3, 69}, {9, 24}};
    // 2176 columns: more than one of the planar kernels' passes over a row.
    const Shape blockShapes[] = {{3, 32}, {4, 64}, {2, 96}, {3, 512}, {7, 64}, {5, 256}, {9, 128}, {5, 2176}};
    for (const auto* kernels : kernelSets()) {
        for (const auto type : allTypes) {
            const bool blocks = tensorTypeBlockValues(type) > 1;
            for (const auto& shape :
                 blocks ? std::span<const Shape>(blockShapes) : std::span<const Shape>(plainShapes)) {
                if (static_cast<std::size_t>(shape.columns) % tensorTypeBlockValues(type) != 0) continue;
                SCOPED_TRACE(std::string(kernels->name) + " " + std::string(tensorTypeName(type)) + " " +
                             std::to_string(shape.rows) + " x " + std::to_string(shape.columns));
                std::mt19937 random(static_cast<unsigned>(shape.columns) * 7 + static_cast<unsigned>(type));
                const auto count = static_cast<std::size_t>(shape.rows) * shape.columns;
                const auto stored = randomStored(type, count, random);
                const auto values = reference(type, stored, count);
                const auto x = randomFloats(static_cast<std::size_t>(shape.columns), random);
                std::vector<float> y(static_cast<std::size_t>(shape.rows));
                const std::size_t rowBytes = stored.size() / static_cast<std::size_t>(shape.rows);
                kernels->dot(type, stored.data(), rowBytes, shape.rows, shape.columns, x.data(), y.data());
                // A row's product is the same bits whatever rows it is computed with, so that
                // splitting a product over threads never changes it.
                for (int r = 0; r < shape.rows; ++r) {
                    float alone = 0.0f;
                    kernels->dot(type, stored.data() + rowBytes * static_cast<std::size_t>(r), rowBytes, 1,
                                 shape.columns, x.data(), &alone);
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(alone),
                              std::bit_cast<std::uint32_t>(y[static_cast<std::size_t>(r)]))
                        << "row " << r;
                }
                for (int r = 0; r < shape.rows; ++r) {
                    double exact = 0.0, magnitude = 0.0;
                    for (int c = 0; c < shape.columns; ++c) {
                        const double term = double(values[static_cast<std::size_t>(r * shape.columns + c)]) * x[c];
                        exact += term;
                        magnitude += std::fabs(term);
                    }
                    // Float32 sums, and for the block types the vector rounded to 16 bits.
                    EXPECT_NEAR(y[static_cast<std::size_t>(r)], exact, 1e-4 * magnitude + 1e-6) << "row " << r;
                }

                // Rows of the planar layout give the same bits with the vector split once beforehand.
                if (type == TensorType::q5_1_planar) {
                    const auto columns = static_cast<std::size_t>(shape.columns);
                    std::vector<std::int8_t> digits(RowKernels::splitDigits(columns));
                    std::vector<float> scales(columns / 32), sums(columns / 32), split(y.size());
                    kernels->split(x.data(), columns, digits.data(), scales.data(), sums.data());
                    kernels->dotPlanar(stored.data(), rowBytes, shape.rows, shape.columns, x.data(), digits.data(),
                                       scales.data(), sums.data(), split.data());
                    for (std::size_t r = 0; r < y.size(); ++r)
                        EXPECT_EQ(std::bit_cast<std::uint32_t>(split[r]), std::bit_cast<std::uint32_t>(y[r])) << r;
                }

                std::vector<float> expanded(count);
                kernels->expand(type, stored.data(), count, expanded.data());
                for (std::size_t i = 0; i < count; ++i)
                    ASSERT_NEAR(expanded[i], values[i], 1e-6f * std::fabs(values[i])) << i;
            }
        }
    }
}

TEST(RowKernels, IntegerProductsHoldAtTheBoundsOfTheirSums) {
    // Every integer 31 (all four low bits and the fifth set) times vectors whose split integers
    // are the largest, of one sign and of both, or have middle and low digits of -128: the
    // 16-bit pair sums and the joined 32-bit sums of the integer products at their bounds.
    std::vector<std::byte> block;
    put16(block, floatToHalf(1.0f));
    put16(block, floatToHalf(0.0f));
    block.resize(tensorTypeBlockBytes(TensorType::q5_1), std::byte{0xFF});
    constexpr int rows = 5, columns = 256;
    std::vector<std::byte> stored;
    for (int b = 0; b < rows * columns / 32; ++b)
        stored.insert(stored.end(), block.begin(), block.end());
    std::vector<std::byte> planar(stored.size());
    packPlanarQ5_1(stored, planar);
    const std::size_t rowBytes = stored.size() / rows;
    std::vector<float> x(columns);
    for (int i = 0; i < columns; ++i) {
        const int b = i / 32;
        const float largest = b % 4 == 0 ? 1.0f : b % 4 == 1 ? -1.0f : i % 2 == 0 ? 1.0f : -1.0f;
        // The last block's first value sets the scale; the others take -128 as their lower digits.
        x[static_cast<std::size_t>(i)] =
            b == columns / 32 - 1 && i % 32 != 0 ? -(256.0f * 128 + 128) / RowKernels::splitRange : largest;
    }
    double exact = 0.0, magnitude = 0.0;
    for (const float v : x) {
        exact += 31.0 * v;
        magnitude += 31.0 * std::fabs(v);
    }
    for (const auto* kernels : kernelSets()) {
        for (const auto type : {TensorType::q5_1, TensorType::q5_1_planar}) {
            SCOPED_TRACE(std::string(kernels->name) + " " + std::string(tensorTypeName(type)));
            std::vector<float> y(rows);
            kernels->dot(type, (type == TensorType::q5_1 ? stored : planar).data(), rowBytes, rows, columns, x.data(),
                         y.data());
            for (const float value : y)
                EXPECT_NEAR(value, exact, 1e-6 * magnitude);
        }
    }
}

TEST(RowKernels, NonFiniteVectorsGiveNonFiniteProducts) {
    for (const auto* kernels : kernelSets()) {
        for (const auto type : allTypes) {
            SCOPED_TRACE(std::string(kernels->name) + " " + std::string(tensorTypeName(type)));
            std::mt19937 random(5);
            const auto stored = randomStored(type, 128, random);
            for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
                auto x = randomFloats(128, random);
                x[40] = bad;
                float y = 0.0f;
                kernels->dot(type, stored.data(), stored.size(), 1, 128, x.data(), &y);
                EXPECT_FALSE(std::isfinite(y)) << bad;
            }
            // A vector of zeros is no special case.
            const std::vector<float> zeros(128, 0.0f);
            float y = 1.0f;
            kernels->dot(type, stored.data(), stored.size(), 1, 128, zeros.data(), &y);
            EXPECT_EQ(y, 0.0f);
        }
    }
}

TEST(RowKernels, WeightedSumsAndHalfRounding) {
    std::mt19937 random(9);
    for (const auto* kernels : kernelSets()) {
        SCOPED_TRACE(kernels->name);
        for (const int columns : {1, 7, 8, 13, 32, 64, 77}) {
            const int count = 37, stride = columns + 3; // rows with a gap between them
            std::vector<std::uint16_t> rows(static_cast<std::size_t>(count) * stride);
            for (auto& half : rows)
                half = floatToHalf(std::normal_distribution<float>(0.0f, 1.0f)(random));
            const auto weights = randomFloats(static_cast<std::size_t>(count), random);
            std::vector<float> out(static_cast<std::size_t>(columns), 0.5f); // added to, not overwritten
            kernels->weightedSum(rows.data(), static_cast<std::size_t>(stride), count, columns, weights.data(),
                                 out.data());
            for (int c = 0; c < columns; ++c) {
                double exact = 0.5;
                for (int r = 0; r < count; ++r)
                    exact += double(weights[static_cast<std::size_t>(r)]) *
                             halfToFloat(rows[static_cast<std::size_t>(r * stride + c)]);
                EXPECT_NEAR(out[static_cast<std::size_t>(c)], exact, 1e-5 * (1.0 + std::fabs(exact))) << columns;
            }
        }

        // Ties to even, the largest half, overflow, subnormals, signed zero, NaN; more than
        // one vector's worth so that both the vector loop and the tail run.
        const std::vector<float> values{1.0f + 1.0f / 2048,
                                        1.0f + 3.0f / 2048,
                                        65504.0f,
                                        65520.0f,
                                        -1e6f,
                                        3e-8f,
                                        -6e-5f,
                                        -0.0f,
                                        0.1f,
                                        -2.5f,
                                        1e-3f};
        std::vector<std::uint16_t> halves(values.size());
        kernels->toHalf(values.data(), values.size(), halves.data());
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(halves[i], floatToHalf(values[i])) << values[i];
        const float nan = std::numeric_limits<float>::quiet_NaN();
        std::uint16_t half = 0;
        kernels->toHalf(&nan, 1, &half);
        EXPECT_TRUE(std::isnan(halfToFloat(half)));
    }
}

TEST(RowKernels, ExponentialsAndTheirSums) {
    std::mt19937 random(3);
    for (const auto* kernels : kernelSets()) {
        SCOPED_TRACE(kernels->name);
        for (const std::size_t count : {1u, 7u, 8u, 100u, 51865u}) {
            auto values = randomFloats(count, random);
            for (std::size_t i = 0; i < count; i += 3)
                values[i] *= 30.0f; // far below the largest, down to underflow
            if (count > 1) values[count / 2] = -std::numeric_limits<float>::infinity();
            const float shift = *std::max_element(values.begin(), values.end()) + 0.5f;
            double exact = 0.0;
            for (float v : values)
                exact += std::exp(double(v) - double(shift));
            EXPECT_NEAR(kernels->sumExp(values.data(), count, shift), exact, 1e-6 * exact) << count;

            // The same terms written over the values (those below e^-87.3 may be 0), and their sum.
            auto terms = values;
            EXPECT_NEAR(kernels->exponentials(terms.data(), count, shift), exact, 1e-6 * exact) << count;
            for (std::size_t i = 0; i < count; ++i) {
                const double term = std::exp(double(values[i] - shift)); // the argument in float32
                ASSERT_NEAR(terms[i], term, 1e-6 * term + 2e-38) << count << " " << i;
            }
        }
        // A NaN score stays NaN, in the vector loop and in the tail.
        std::vector<float> withNan(11, -1.0f);
        withNan[2] = withNan[9] = std::numeric_limits<float>::quiet_NaN();
        EXPECT_TRUE(std::isnan(kernels->exponentials(withNan.data(), withNan.size(), 0.0f)));
        EXPECT_TRUE(std::isnan(withNan[2]) && std::isnan(withNan[9]));
        EXPECT_FLOAT_EQ(withNan[0], std::exp(-1.0f));
    }
}

TEST(RowKernels, GeluFollowsTheExactFormulaInEverySet) {
    // Both signs, the far tails (where 1 + erf(z) underflows), values near zero, and a count
    // that leaves a tail after the vector loop.
    std::vector<float> values{0.0f,
                              -0.0f,
                              1e-30f,
                              -1e-30f,
                              0.5f,
                              -0.5f,
                              1.0f,
                              -1.0f,
                              3.0f,
                              -3.0f,
                              6.0f,
                              -6.0f,
                              14.0f,
                              -14.0f,
                              1e4f,
                              -1e4f,
                              std::numeric_limits<float>::infinity()};
    std::mt19937 random(5);
    std::uniform_real_distribution<float> spread(-8.0f, 8.0f);
    for (int i = 0; i < 203; ++i)
        values.push_back(spread(random));
    for (const auto* kernels : kernelSets()) {
        SCOPED_TRACE(kernels->name);
        auto out = values;
        kernels->gelu(out.data(), out.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double x = values[i];
            if (std::isinf(x)) {
                ASSERT_EQ(out[i], values[i]);
                continue;
            }
            const double exact = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
            ASSERT_NEAR(out[i], exact, 2e-7 * std::max(1.0, std::abs(x))) << values[i];
        }
        std::vector<float> withNan(11, 1.0f);
        withNan[3] = withNan[9] = std::numeric_limits<float>::quiet_NaN();
        kernels->gelu(withNan.data(), withNan.size());
        EXPECT_TRUE(std::isnan(withNan[3]) && std::isnan(withNan[9]));
    }
}

TEST(RowKernels, SplitDigitsHoldTheVectorInEverySet) {
    // Blocks of 32: normal values; values of every size below the largest, zeros of both signs;
    // one value near the float32 limit; a block at 1e-15 and one below 2^-64, which splits to
    // zeros; zeros; a NaN; an infinity.
    std::mt19937 random(11);
    auto x = randomFloats(std::size_t{8} * 32, random);
    for (std::size_t i = 32; i < 64; ++i)
        x[i] *= std::ldexp(1.0f, static_cast<int>(i) - 60);
    x[40] = 0.0f;
    x[41] = -0.0f;
    x[70] = -3.0e38f;
    for (std::size_t i = 96; i < 128; ++i)
        x[i] *= 1e-15f;
    for (std::size_t i = 128; i < 160; ++i)
        x[i] *= i % 2 == 0 ? 1e-25f : 0x1p-140f;
    std::fill(x.begin() + 160, x.begin() + 192, 0.0f);
    x[200] = std::numeric_limits<float>::quiet_NaN();
    x[250] = -std::numeric_limits<float>::infinity();
    const std::size_t blocks = x.size() / 32;

    std::vector<std::int8_t> expected(RowKernels::splitDigits(x.size()));
    std::vector<float> expectedScales(blocks), expectedSums(blocks);
    RowKernels::portable().split(x.data(), x.size(), expected.data(), expectedScales.data(), expectedSums.data());
    for (std::size_t b = 0; b < blocks; ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        const float* values = x.data() + 32 * b;
        const std::int8_t* digits = expected.data() + 96 * b;
        float largest = 0.0f;
        bool finite = true;
        for (std::size_t i = 0; i < 32; ++i) {
            largest = std::max(largest, std::fabs(values[i]));
            finite = finite && std::isfinite(values[i]);
        }
        if (!finite || largest < RowKernels::smallestSplit) {
            EXPECT_TRUE(finite ? expectedScales[b] == 0.0f : std::isnan(expectedScales[b])) << expectedScales[b];
            EXPECT_TRUE(std::all_of(digits, digits + 96, [](std::int8_t d) { return d == 0; }));
            continue;
        }
        for (std::size_t i = 0; i < 32; ++i) {
            const std::int32_t integer = 65536 * digits[i] + 256 * digits[32 + i] + digits[64 + i];
            EXPECT_LE(std::abs(integer), RowKernels::splitRange + 1) << i;
            EXPECT_LE(std::fabs(double(integer) * expectedScales[b] - values[i]), 2.5e-7 * largest)
                << i << " " << values[i];
        }
    }
    // The vector sets split into the same digits and scales; their sums add in another order.
    for (const auto* kernels : kernelSets()) {
        SCOPED_TRACE(kernels->name);
        std::vector<std::int8_t> digits(expected.size());
        std::vector<float> scales(blocks), sums(blocks);
        kernels->split(x.data(), x.size(), digits.data(), scales.data(), sums.data());
        EXPECT_EQ(digits, expected);
        for (std::size_t b = 0; b < blocks; ++b) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(scales[b]), std::bit_cast<std::uint32_t>(expectedScales[b])) << b;
            if (std::isfinite(expectedSums[b])) {
                EXPECT_NEAR(sums[b], expectedSums[b], 1e-6f * std::fabs(expectedSums[b])) << b;
            } else {
                EXPECT_FALSE(std::isfinite(sums[b])) << b;
            }
        }
    }
}

TEST(RowKernels, PlanarLayoutHoldsTheValuesOfItsBlocks) {
    std::mt19937 random(13);
    const auto blocks = randomStored(TensorType::q5_1, 512, random);
    std::vector<std::byte> planar(blocks.size());
    packPlanarQ5_1(blocks, planar);
    EXPECT_EQ(reference(TensorType::q5_1_planar, planar, 512), reference(TensorType::q5_1, blocks, 512));
}

TEST(RowKernels, TheBestSetIsTheFastestThisProcessorRuns) {
    const RowKernels* fastest = RowKernels::avx512Vnni() ? RowKernels::avx512Vnni()
                                : RowKernels::avx512()   ? RowKernels::avx512()
                                                         : RowKernels::avx2();
    EXPECT_EQ(&RowKernels::best(), fastest ? fastest : &RowKernels::portable());
    // The model lays out its matrices for the best set's products: every vector set multiplies
    // q5_1_planar rows itself.
    EXPECT_EQ(RowKernels::best().planarProducts, RowKernels::avx2() != nullptr);
}
