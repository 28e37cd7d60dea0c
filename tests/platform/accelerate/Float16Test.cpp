/*
 * Checks the conversions between 16-bit half floats and float or double, mostly by exact bit
 * pattern. The first test goes through all 65536 halves, using a separately computed value as the
 * reference for widening and expecting narrowing to return the original bits. The others cover
 * rounding at the edges of the range, special values, and bulk conversion with its check of the
 * destination length.
 */
#include "platform/accelerate/Float16.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace platform::accelerate;

namespace {

// The value a half bit pattern stands for, computed independently of the converter.
double referenceValue(std::uint16_t bits) {
    const int sign = (bits & 0x8000) ? -1 : 1;
    const int exponent = (bits >> 10) & 0x1F;
    const int mantissa = bits & 0x3FF;
    // Zero and subnormals have no implicit leading bit. Multiplying by the sign keeps negative
    // zero, so 0x8000 gives -0.0.
    if (exponent == 0) return sign * std::ldexp(mantissa, -24);
    if (exponent == 31) return mantissa ? std::nan("") : sign * std::numeric_limits<double>::infinity();
    // The implicit bit adds 1024 to the mantissa, and 25 is the exponent bias 15 plus the 10
    // mantissa bits: 0x3C00 has exponent 15, giving 1024 * 2^-10 = 1.
    return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

} // namespace

TEST(Float16, EveryHalfWidensExactlyAndNarrowsBack) {
    // The counter is wider than a half, since a 16-bit one would wrap after 0xFFFF and the loop
    // would not end.
    for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const auto half = static_cast<std::uint16_t>(bits);
        const float wide = halfToFloat(half);
        const double expected = referenceValue(half);
        if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(wide)) << bits;
            // Only the exponent and the quiet bit are compared; the sign and the rest of the
            // payload are left open.
            ASSERT_EQ(floatToHalf(wide) & 0x7E00u, 0x7E00u) << "quiet NaN for " << bits;
            continue;
        }
        ASSERT_EQ(static_cast<double>(wide), expected) << bits;
        // Also settles the sign of zero, which the comparison of values above cannot see.
        ASSERT_EQ(floatToHalf(wide), half) << bits;
        ASSERT_EQ(doubleToHalf(expected), half) << bits;
    }
}

TEST(Float16, RoundsToNearestEvenAtTheEdges) {
    struct Case {
        double value;
        std::uint16_t half;
    };
    const double ulpAtOne = std::ldexp(1.0, -10);
    const double smallestSubnormal = std::ldexp(1.0, -24);
    for (auto [value, half] : {
             Case{65504.0, 0x7BFF},                                  // largest finite
             Case{-65504.0, 0xFBFF},                                 //
             Case{65519.99, 0x7BFF},                                 // below the overflow midpoint
             Case{65520.0, 0x7C00},                                  // the midpoint rounds to even: infinity
             Case{1e10, 0x7C00},                                     //
             Case{1.0 + ulpAtOne / 2, 0x3C00},                       // tie, even stays
             Case{1.0 + 3 * ulpAtOne / 2, 0x3C02},                   // tie, odd rounds up
             Case{1.0 + ulpAtOne / 2 + 1e-12, 0x3C01},               // just above a tie (only exact from double)
             Case{smallestSubnormal, 0x0001},                        //
             Case{smallestSubnormal / 2, 0x0000},                    // tie to even zero
             Case{smallestSubnormal * 0.75, 0x0001},                 //
             Case{-smallestSubnormal / 4, 0x8000},                   // signed zero
             Case{std::ldexp(1.0, -14) - smallestSubnormal, 0x03FF}, // largest subnormal
             Case{std::ldexp(1.0, -14), 0x0400},                     // smallest normal
             Case{-10000.0, 0xF0E2},                                 // exact
         }) {
        EXPECT_EQ(doubleToHalf(value), half) << value;
        // Skips values a float cannot hold. The one just above a tie would lose its 1e-12 in the
        // cast, become the tie itself and round to 0x3C00 instead of 0x3C01.
        if (static_cast<double>(static_cast<float>(value)) == value) {
            EXPECT_EQ(floatToHalf(static_cast<float>(value)), half) << value;
        }
    }
    EXPECT_EQ(floatToHalf(std::numeric_limits<float>::infinity()), 0x7C00);
    EXPECT_EQ(floatToHalf(-std::numeric_limits<float>::infinity()), 0xFC00);
    // 2^-149 is far below 2^-25, half the smallest half subnormal, so it rounds to zero.
    EXPECT_EQ(floatToHalf(std::numeric_limits<float>::denorm_min()), 0x0000);
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::numeric_limits<float>::quiet_NaN()))));
    // The payload moves up by 13 bits, so 1 becomes 0x2000, and the quiet bit 0x400000 is added.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(halfToFloat(0x7C01)), 0x7FC0'2000u); // signalling NaN: made quiet
    EXPECT_EQ(std::bit_cast<std::uint32_t>(halfToFloat(0xFE00)), 0xFFC0'0000u);
}

TEST(Float16, BulkConversionChecksTheDestination) {
    const std::vector<float> values{0.5f, -2.0f, 65504.0f};
    std::vector<std::uint16_t> halves(3);
    convertFloatToHalf(values, halves);
    EXPECT_EQ(halves, (std::vector<std::uint16_t>{0x3800, 0xC000, 0x7BFF}));
    std::vector<float> back(3);
    convertHalfToFloat(halves, back);
    EXPECT_EQ(back, values);

    // The fill pattern shows that the length is checked before anything is written: even the two
    // elements that would fit stay as they were.
    std::vector<std::uint16_t> tooShort(2, 0xABCD);
    EXPECT_THROW(convertFloatToHalf(values, tooShort), std::length_error);
    EXPECT_EQ(tooShort, (std::vector<std::uint16_t>{0xABCD, 0xABCD}));
}
