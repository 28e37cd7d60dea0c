/*
 * Draws tokens from small hand-made logits and checks which index comes out, how the logits are
 * changed and how far the random generator moved. The draw helper builds a fresh generator from
 * the seed for each call, so a result depends on its arguments alone. Frequencies are compared
 * over 2000 seeds with a tolerance, while cuts and ties must hold for each seed tried.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxSynthesizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using norvox::ChatterboxSynthesizer;
using norvox::SplitMix64;

namespace {

struct Settings {
    float temperature = 1, penalty = 1, minP = 0, topP = 1;
};

// The logits are taken by value because sample rewrites them in place; a loop can then pass the
// same vector for each seed.
std::int64_t draw(std::vector<float> logits, std::uint64_t seed, Settings settings = {},
                  std::vector<std::int64_t> history = {}) {
    SplitMix64 rng(seed);
    return ChatterboxSynthesizer::sample(logits, history, settings.temperature, settings.penalty, settings.minP,
                                         settings.topP, rng);
}

// Logits whose softmax is `probabilities`.
std::vector<float> logitsOf(const std::vector<float>& probabilities) {
    std::vector<float> logits;
    logits.reserve(probabilities.size());
    for (const float p : probabilities)
        logits.push_back(std::log(p));
    return logits;
}

} // namespace

TEST(ChatterboxSampling, PenaltyAndTemperatureChangeTheLogitsInPlace) {
    std::vector<float> logits(6562, 0.0f);
    logits[5] = 3;
    logits[6561] = -3;
    logits[7] = 0;
    const std::vector<std::int64_t> history{6561, 5, 5, 5, 7};
    SplitMix64 rng(1);
    // Penalty 2 divides a positive logit, 3 / 2 = 1.5, and multiplies a negative one, -3 * 2 = -6,
    // so both lose probability.
    ChatterboxSynthesizer::sample(logits, history, 1, 2, 0, 1, rng);
    EXPECT_EQ(logits[5], 1.5f); // once, however often it was drawn
    EXPECT_EQ(logits[6561], -6.0f);
    EXPECT_EQ(logits[7], 0.0f);

    std::vector<float> cold{1, 2};
    ChatterboxSynthesizer::sample(cold, {}, 0, 1, 0, 1, rng);
    EXPECT_EQ(cold, (std::vector<float>{1e6f, 2e6f})); // temperature 0 acts as 1e-6
    // The gap of 0.0001 divided by 1e-6 becomes about 100, so index 1 takes practically all the
    // probability.
    for (std::uint64_t seed = 0; seed < 50; ++seed)
        EXPECT_EQ(draw({1, 1.0001f, 0.9999f}, seed, {.temperature = 0}), 1);
}

TEST(ChatterboxSampling, MinPAndTopPKeepTheMostProbableTokens) {
    const auto probabilities = logitsOf({0.5f, 0.3f, 0.15f, 0.05f});
    int counts[4] = {0, 0, 0, 0};
    // The running sum is 0.5, 0.8, 0.95: the token that crosses 0.9 is kept and index 3 is cut.
    for (std::uint64_t seed = 0; seed < 2000; ++seed)
        ++counts[draw(probabilities, seed, {.topP = 0.9f})];
    EXPECT_EQ(counts[3], 0);
    // Renormalised by 0.95: index 2 takes about 0.15 / 0.95 of the draws.
    EXPECT_NEAR(counts[2] / 2000.0, 0.15 / 0.95, 0.03);
    EXPECT_NEAR(counts[0] / 2000.0, 0.5 / 0.95, 0.04);

    for (std::uint64_t seed = 0; seed < 300; ++seed) {
        // The floor is relative to the top token: 0.05 * 0.5 = 0.025, and 0.02 lies below it.
        EXPECT_NE(draw(logitsOf({0.5f, 0.02f, 0.48f}), seed, {.minP = 0.05f}), 1);
        // Equal probabilities sort by index: with topP 0.4 only index 4 of {4, 9} stays.
        std::vector<float> tied(10, -100.0f);
        tied[4] = tied[9] = 5;
        EXPECT_EQ(draw(tied, seed, {.topP = 0.4f}), 4);
        EXPECT_EQ(draw(probabilities, seed, {.topP = 0}), 0);
        // A minP above 1 would remove every token: the most probable one stays.
        EXPECT_EQ(draw({1, 3, 2, 3}, seed, {.minP = 2}), 1);
    }
}

TEST(ChatterboxSampling, EveryCallAdvancesTheGeneratorOnce) {
    SplitMix64 rng(42);
    SplitMix64 reference(42);
    std::vector<float> empty;
    EXPECT_EQ(ChatterboxSynthesizer::sample(empty, {}, 0.8f, 2, 0.05f, 0.9f, rng), 0);
    reference.next();
    EXPECT_EQ(rng.state(), reference.state());
    std::vector<float> logits{0, 1, 2};
    // The history ids 99 and -4 lie outside the three logits, so they must not be used as indexes.
    ChatterboxSynthesizer::sample(logits, std::vector<std::int64_t>{1, 99, -4}, 0.8f, 2, 0.05f, 0.5f, rng);
    reference.next();
    EXPECT_EQ(rng.state(), reference.state());
    // The draw walks the probabilities in index order: the first uniform of seed 42 picks it.
    const auto u = static_cast<float>(SplitMix64(42).nextUnit53());
    // With u = 0.6, for example, 0.6 / 0.25 = 2.4 truncates to index 2, which covers 0.5 to 0.75.
    EXPECT_EQ(draw(logitsOf({0.25f, 0.25f, 0.25f, 0.25f}), 42), static_cast<std::int64_t>(u / 0.25f));
}
