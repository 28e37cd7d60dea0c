#include "Norvox/Foundation/MLArray/SplitMix64.hpp"

#include <gtest/gtest.h>

using norvox::SplitMix64;

TEST(SplitMix64, FollowsThePublishedStepFromTheSeedAsGiven) {
    SplitMix64 zero(0);
    EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(zero.state(), 2 * 0x9E3779B97F4A7C15ull - 0x9E3779B97F4A7C15ull);

    // A uniform is the top 53 bits of one output, so it lies in [0, 1) and equal seeds agree.
    SplitMix64 a(12345), b(12345), c(12346);
    for (int i = 0; i < 1000; ++i) {
        const double u = a.nextUnit53();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        EXPECT_EQ(u, b.nextUnit53());
    }
    EXPECT_NE(SplitMix64(12345).next(), c.next());
    EXPECT_EQ(SplitMix64(7).nextUnit53(), static_cast<double>(SplitMix64(7).next() >> 11) / 9007199254740992.0);
}
