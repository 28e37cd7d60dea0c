/*
 * Checks the reading of little-endian integers and floats from a byte vector at a given offset,
 * first the decoded values and signs, then the bounds. A read that does not fit must throw
 * std::out_of_range, even when the offset arithmetic would overflow.
 */
#include "platform/core/LittleEndian.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace le = platform::littleEndian;

TEST(LittleEndian, ReadsLowByteFirstWithSign) {
    const std::vector<std::uint8_t> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8, 0x00, 0x00, 0xC0, 0x7F};
    EXPECT_EQ(le::u16(bytes, 0), 0x0201);
    EXPECT_EQ(le::u32(bytes, 1), 0x05040302U);
    EXPECT_EQ(le::u64(bytes, 0), 0xF807060504030201ULL);
    EXPECT_EQ(le::i64(bytes, 0), static_cast<std::int64_t>(0xF807060504030201ULL));
    // Bytes 07 F8 form 0xF807, which is -2041 once the top bit counts as the sign.
    EXPECT_EQ(le::i16(bytes, 6), static_cast<std::int16_t>(0x0007 | 0xF800));
    EXPECT_EQ(le::i32(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}, 0), -1);
    // The last four bytes form 0x7FC00000, a NaN. It is unequal even to itself, so EXPECT_EQ could
    // not check it.
    EXPECT_TRUE(std::isnan(le::f32(bytes, 8)));
    EXPECT_EQ(le::f32Array(std::vector<std::uint8_t>{0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}, 0, 2),
              (std::vector<float>{1.0F, -2.0F}));
}

TEST(LittleEndian, RefusesEveryReadPastTheEnd) {
    const std::vector<std::uint8_t> bytes(8);
    EXPECT_NO_THROW(le::u64(bytes, 0));
    EXPECT_NO_THROW(le::u32(bytes, 4));
    // Zero elements at the very end read nothing, so an offset equal to the size is allowed here.
    EXPECT_NO_THROW(le::f32Array(bytes, 8, 0));
    EXPECT_THROW(le::u64(bytes, 1), std::out_of_range);
    EXPECT_THROW(le::u16(bytes, 7), std::out_of_range);
    EXPECT_THROW(le::u32(bytes, 9), std::out_of_range);
    // Adding 2 to this offset wraps around to 1, which a check of offset + 2 against the size
    // would accept.
    EXPECT_THROW(le::u16(bytes, std::numeric_limits<std::size_t>::max()), std::out_of_range);
    EXPECT_THROW(le::f32Array(bytes, 4, 2), std::out_of_range);
    // A count whose byte size wraps around must not pass as small.
    EXPECT_THROW(le::f32Array(bytes, 0, std::numeric_limits<std::size_t>::max() / 2), std::out_of_range);
    EXPECT_THROW(le::u16({}, 0), std::out_of_range);
}
