#include "Norvox/TTS/PocketTTS/SeededRNG.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "Norvox/Foundation/MLArray/SplitMix64.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

using norvox::SeededRNG;

namespace {

// Hands out scripted 64-bit values (then 255, which every bound accepts), counting the draws.
struct ScriptedGenerator {
    std::deque<std::uint64_t> values;
    int draws = 0;
    std::uint64_t next() {
        ++draws;
        const auto value = values.empty() ? 255 : values.front();
        if (!values.empty()) values.pop_front();
        return value;
    }
};

} // namespace

TEST(SeededRNG, SeedZeroGivesThePublishedSequenceAndCopiesRunOnTheirOwn) {
    SeededRNG rng(0);
    EXPECT_EQ(rng.next(), 0x99EC5F36CB75F2B4ULL);
    EXPECT_EQ(rng.next(), 0xBF6E1F784956452AULL);
    SeededRNG copy = rng;
    EXPECT_EQ(rng.next(), 0x1A5F849D4933E6E0ULL);
    EXPECT_EQ(copy.next(), 0x1A5F849D4933E6E0ULL);
    EXPECT_EQ(rng.next(), copy.next());

    norvox::SplitMix64 mix{0};
    EXPECT_EQ(mix.next(), 0xE220A8397B1DCDAFULL);
    const double uniform = mix.nextUnit53();
    EXPECT_GE(uniform, 0.0);
    EXPECT_LT(uniform, 1.0);
}

TEST(SeededRNG, BoundedDrawsRejectTheBiasedZone) {
    // r = 0 lies in the rejected zone for the bound 2^24 + 1; r = 255 gives 0, r = 2^32 - 1 gives 2^24.
    ScriptedGenerator generator{{0, 255, 0xFFFFFFFF}};
    EXPECT_EQ(norvox::RandomDraws::bounded(generator, (1U << 24) + 1), 0U);
    EXPECT_EQ(generator.draws, 2);
    EXPECT_EQ(norvox::RandomDraws::bounded(generator, (1U << 24) + 1), 1U << 24);
    EXPECT_EQ(generator.draws, 3);
}

TEST(SeededRNG, NoiseEndsOfTheUniformRangeAndTemperatureZero) {
    // Element 0: k1 = 0 (u1 the smallest subnormal), k2 = 0; element 1: k1 = 2^24 (u1 = 1).
    ScriptedGenerator generator{{255, 255, 0xFFFFFFFF, 255}};
    const auto noise = norvox::PocketTtsSynthesizer::flowNoise(1.0F, generator);
    EXPECT_TRUE(std::isfinite(noise[0]));
    EXPECT_NEAR(noise[0], std::sqrt(103.28F * 2), 0.01F);
    EXPECT_EQ(noise[1], 0.0F);

    SeededRNG hot(42);
    SeededRNG cold(42);
    const auto warm = norvox::PocketTtsSynthesizer::flowNoise(1.0F, hot);
    const auto zero = norvox::PocketTtsSynthesizer::flowNoise(0.0F, cold);
    for (const float value : zero)
        EXPECT_EQ(value, 0.0F);
    EXPECT_NE(warm[0], 0.0F);
    EXPECT_EQ(hot.next(), cold.next());
    // The same seed gives the same noise frame after frame.
    SeededRNG again(42);
    EXPECT_EQ(norvox::PocketTtsSynthesizer::flowNoise(1.0F, again), warm);
}
