/*
 * Checks the per-capacity budgets and the token sampler by exact values. The sampler edits the
 * logits in place and then draws one token from what is left, so the tests read both the edited
 * logits and the token. Filters run as top-k, then top-p, then repetition penalty, and a filtered
 * logit becomes minus infinity. A seeded generator makes each draw repeatable.
 */
#include "Norvox/Hub/ChatterboxNanoOutputCapacity.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoSynthesizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using norvox::ChatterboxNanoOutputCapacity;
using norvox::ChatterboxNanoSynthesizer;
using norvox::SplitMix64;

namespace {

constexpr float removed = -std::numeric_limits<float>::infinity();

// The defaults switch every filter off, so a test names only the setting it is about.
struct Settings {
    float temperature = 1;
    int topK = 0;
    float topP = 1, penalty = 1;
};

// The logits after one call, and the drawn token.
std::pair<std::vector<float>, std::int64_t> run(std::vector<float> logits, Settings s, std::uint64_t seed = 1,
                                                std::vector<std::int64_t> history = {}) {
    // A fresh generator per call makes two runs with equal seeds comparable as whole pairs.
    SplitMix64 rng(seed);
    const auto token =
        ChatterboxNanoSynthesizer::sample(logits, history, s.temperature, s.topK, s.topP, s.penalty, rng);
    return {logits, token};
}

// The logarithms of probabilities that sum to 1 come back as those probabilities under softmax, so
// the top-p sums can be read off the arguments.
std::vector<float> logitsOf(std::initializer_list<float> probabilities) {
    std::vector<float> logits;
    for (const float p : probabilities)
        logits.push_back(std::log(p));
    return logits;
}

} // namespace

TEST(ChatterboxNanoOutputCapacity, BucketsAndBudgets) {
    // The second argument is the voice's prompt token count: 500 flow tokens less 3 silence tokens
    // less the prompt.
    EXPECT_EQ(generationBudget(ChatterboxNanoOutputCapacity::standard, 0), 497);
    EXPECT_EQ(generationBudget(ChatterboxNanoOutputCapacity::extended, 0), 997);
    EXPECT_EQ(generationBudget(ChatterboxNanoOutputCapacity::standard, 497), 0);
    // 497 - 600 would be negative; the budget stops at 0.
    EXPECT_EQ(generationBudget(ChatterboxNanoOutputCapacity::standard, 600), 0);
    EXPECT_EQ(melFrameBucket(ChatterboxNanoOutputCapacity::extended), 2000);
    EXPECT_FALSE(norvox::chatterboxNanoOutputCapacityFromRawValue("Standard"));
    EXPECT_FALSE(norvox::chatterboxNanoOutputCapacityFromRawValue(""));
    EXPECT_EQ(norvox::allChatterboxNanoOutputCapacitys.front(), ChatterboxNanoOutputCapacity::standard);
}

TEST(ChatterboxNanoSampling, FiltersRemoveLogitsInOrder) {
    // Temperature 0 leaves the logits as they are: it samples as 1.
    for (std::uint64_t seed = 0; seed < 20; ++seed)
        EXPECT_EQ(run({1, 2, 3}, {.temperature = 0}, seed), run({1, 2, 3}, {.temperature = 1}, seed));
    // The threshold is the 2nd greatest value, 3, and logits equal to it stay, so three survive a
    // top-k of 2.
    EXPECT_EQ(run({5, 3, 3, 1}, {.topK = 2}).first, (std::vector<float>{5, 3, 3, removed}));
    EXPECT_EQ(run({5, 3, 5, 1}, {.topK = 1}).first, (std::vector<float>{5, removed, 5, removed}));
    EXPECT_EQ(run({5, 3, 3, 1}, {.topK = -1}).first, (std::vector<float>{5, 3, 3, 1}));
    EXPECT_EQ(run({5, 3, 3, 1}, {.topK = 4}).first, (std::vector<float>{5, 3, 3, 1}));

    // The running sums are 0.5, 0.8, 0.95 and 1: the third token crosses 0.9 and is kept, the
    // fourth goes.
    const auto nucleus = run(logitsOf({0.5f, 0.3f, 0.15f, 0.05f}), {.topP = 0.9f}).first;
    EXPECT_EQ(nucleus[3], removed);
    EXPECT_NE(nucleus[2], removed);
    const auto half = run(logitsOf({0.5f, 0.3f, 0.15f, 0.05f}), {.topP = 0.5f}).first;
    EXPECT_EQ(std::count(half.begin(), half.end(), removed), 3);
    // Each 5 holds about half the mass. The lower index alone passes 0.4, so here, unlike in
    // top-k, a tie is cut.
    std::vector<float> tied(10, -50.0f);
    tied[4] = tied[9] = 5;
    const auto ties = run(tied, {.topP = 0.4f}).first;
    EXPECT_NE(ties[4], removed);
    EXPECT_EQ(ties[9], removed);

    // The penalty comes last: a removed logit stays removed.
    const auto penalised = run({3, -3, -5, 1, 0}, {.topK = 4, .penalty = 1.2f}, 1, {0, 1, 1, 1, 2, 4}).first;
    // A positive logit is divided, 3 / 1.2, and a negative one multiplied, -3 * 1.2, once only
    // although the history holds token 1 three times.
    EXPECT_FLOAT_EQ(penalised[0], 2.5f);
    EXPECT_FLOAT_EQ(penalised[1], -3.6f);
    EXPECT_EQ(penalised[2], removed);
    EXPECT_EQ(penalised[3], 1.0f);
    EXPECT_EQ(penalised[4], 0.0f);
}

TEST(ChatterboxNanoSampling, DrawsAdvanceOnceAndRefuseForeignHistory) {
    SplitMix64 rng(9), reference(9);
    // Without logits the token is 0, yet one number is still drawn, which keeps the generator in
    // step.
    std::vector<float> empty;
    EXPECT_EQ(ChatterboxNanoSynthesizer::sample(empty, {}, 0.8f, 1000, 0.95f, 1.2f, rng), 0);
    reference.next();
    EXPECT_EQ(rng.state(), reference.state());
    std::vector<float> logits(10, 0.0f);
    const std::vector<std::int64_t> foreign{6561};
    const auto error = [&] {
        try {
            ChatterboxNanoSynthesizer::sample(logits, foreign, 1, 0, 1, 1.2f, rng);
        } catch (const norvox::ChatterboxError& e) {
            return std::string(e.what());
        }
        return std::string("none");
    }();
    EXPECT_EQ(error, "Chatterbox synthesis failed: history token 6561 outside 0..<10");
    EXPECT_EQ(logits, std::vector<float>(10, 0.0f));
    // The walk is in index order over unnormalised weights.
    const auto u = static_cast<float>(SplitMix64(3).nextUnit53());
    // Four zero logits weigh 1 each, so the draw falls at u * 4: a u of 0.6 would give 2.4 and so
    // token 2.
    EXPECT_EQ(run({0, 0, 0, 0}, {}, 3).second, static_cast<std::int64_t>(u * 4));
}
