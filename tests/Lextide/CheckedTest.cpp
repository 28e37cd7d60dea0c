/*
 * Pins the edges of the overflow-checked integer helpers. Arithmetic and narrowing must give
 * nothing at the first value that no longer fits, and the decimal readers and writers must handle
 * the extreme 64-bit and 128-bit values exactly.
 */
#include "Lextide/src/lib/checked.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace lextide {

TEST(Checked, OverflowGivesNothing) {
    constexpr auto max128 = std::numeric_limits<Int128>::max();
    constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(checkedAdd<Int128>(max128, 1), std::nullopt);
    // max128 / 2 + 1 is 2^126, and twice that is 2^127, one more than the largest Int128.
    EXPECT_EQ(checkedMul<Int128>(max128 / 2 + 1, 2), std::nullopt);
    // max64 ends in 807, so max64 / 10 * 10 ends in 800: adding 8 passes the limit by one, adding
    // 7 lands on it.
    EXPECT_EQ(checkedMulAdd<std::int64_t>(max64 / 10, 10, 8), std::nullopt);
    EXPECT_EQ(checkedMulAdd<std::int64_t>(max64 / 10, 10, 7), max64);
    EXPECT_EQ(checkedSub<std::uint32_t>(0, 1), std::nullopt);
    EXPECT_EQ(narrow<std::int64_t>(Int128{max64} + 1), std::nullopt);
    EXPECT_EQ(narrow<std::int64_t>(Int128{-5}), -5);
    EXPECT_EQ(narrow<std::uint32_t>(std::int64_t{-1}), std::nullopt);
}

TEST(Checked, ReadsAndWritesDecimalDigits) {
    EXPECT_EQ(toDecimal(*parseDigits("170141183460469231731687303715884105727")),
              "170141183460469231731687303715884105727");
    EXPECT_EQ(parseDigits("170141183460469231731687303715884105728"), std::nullopt);
    EXPECT_EQ(toDecimal(*parseUnsignedDigits("340282366920938463463374607431768211455")),
              "340282366920938463463374607431768211455");
    EXPECT_EQ(parseUnsignedDigits("340282366920938463463374607431768211456"), std::nullopt);
    EXPECT_EQ(parseInt64Digits("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parseDigits("007"), Int128{7});
    for (const char* bad : {"", "-1", "+1", "1 2", "١"})
        EXPECT_EQ(parseDigits(bad), std::nullopt) << bad;
    EXPECT_EQ(toDecimal(std::numeric_limits<Int128>::min()), "-170141183460469231731687303715884105728");
    EXPECT_EQ(toDecimal(std::int64_t{0}), "0");
    EXPECT_EQ(toPaddedDecimal(5, 2), "05");
    EXPECT_EQ(toPaddedDecimal(123, 2), "123");
    EXPECT_EQ(toPaddedDecimal(-5, 2), "-05");
    // The smallest int64 has no positive counterpart in its type, so plain negation before writing
    // the digits would overflow.
    EXPECT_EQ(toPaddedDecimal(std::numeric_limits<std::int64_t>::min(), 2), "-9223372036854775808");
}

} // namespace lextide
