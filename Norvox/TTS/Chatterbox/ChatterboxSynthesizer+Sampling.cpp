/*
 * Draws one token id from a row of logits. The logits are first changed in place by the repetition
 * penalty and the temperature, then softmax makes a new vector of probabilities, which min-p and
 * top-p thin out and rescale to a sum of one. A single uniform number then walks that vector to
 * pick the id. The order matters: top-p measures its mass on what min-p has left.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

namespace norvox {
namespace {

void penalise(std::span<float> logits, std::span<const std::int64_t> generated, float penalty) {
    const std::set<std::int64_t> distinct(generated.begin(), generated.end());
    for (const auto token : distinct) {
        // Ids outside the logits have nothing to penalise.
        if (token < 0 || token >= static_cast<std::int64_t>(logits.size())) continue;
        auto& value = logits[static_cast<std::size_t>(token)];
        // Both branches lower the logit when the penalty is above 1: with 2, a logit of 3 becomes
        // 1.5 and one of -3 becomes -6. Dividing a negative logit would raise it instead.
        value = value < 0 ? value * penalty : value / penalty;
    }
}

std::vector<float> softmax(std::span<const float> logits) {
    float largest = -std::numeric_limits<float>::infinity();
    for (const float value : logits)
        if (value > largest) largest = value;
    std::vector<float> probabilities(logits.size());
    float sum = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // Subtracting the largest logit keeps the exponents at or below zero, so exp cannot
        // overflow; the ratios between the probabilities stay the same.
        probabilities[i] = std::exp(logits[i] - largest);
        sum += probabilities[i];
    }
    for (auto& p : probabilities)
        p /= sum;
    return probabilities;
}

// Drops what is under minP times the best probability and renormalises. When that would drop
// everything (minP above 1), only the first most probable token stays.
void applyMinP(std::vector<float>& probabilities, float minP) {
    float best = 0;
    std::size_t bestIndex = 0;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        if (probabilities[i] > best) {
            best = probabilities[i];
            bestIndex = i;
        }
    }
    const float floor = minP * best;
    float kept = 0;
    for (auto& p : probabilities) {
        if (p < floor) p = 0;
        kept += p;
    }
    if (kept <= 0) {
        std::ranges::fill(probabilities, 0.0f);
        if (!probabilities.empty()) probabilities[bestIndex] = 1;
        return;
    }
    for (auto& p : probabilities)
        p /= kept;
}

void applyTopP(std::vector<float>& probabilities, float topP) {
    std::vector<std::size_t> order(probabilities.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, std::greater<>(), [&](std::size_t i) { return probabilities[i]; });
    float cumulative = 0;
    std::size_t position = 0;
    for (; position < order.size(); ++position) {
        cumulative += probabilities[order[position]];
        // The token that reaches topP is kept: 0.5, 0.3, 0.2 with topP 0.7 stops at the second,
        // and division by 0.8 leaves 0.625 and 0.375.
        if (cumulative >= topP) break;
    }
    for (auto later = position + 1; later < order.size(); ++later)
        probabilities[order[later]] = 0;
    for (auto& p : probabilities)
        p /= cumulative;
}

} // namespace

std::int64_t ChatterboxSynthesizer::sample(std::span<float> logits, std::span<const std::int64_t> generated,
                                           float temperature, float repetitionPenalty, float minP, float topP,
                                           SplitMix64& rng) {
    if (repetitionPenalty != 1.0f) penalise(logits, generated, repetitionPenalty);
    if (temperature != 1.0f && !logits.empty()) {
        const float factor = 1.0f / std::max(temperature, 1e-6f);
        for (auto& value : logits)
            value *= factor;
    }
    auto probabilities = softmax(logits);
    if (minP > 0 && !probabilities.empty()) applyMinP(probabilities, minP);
    if (topP < 1.0f && !probabilities.empty()) applyTopP(probabilities, topP);

    auto u = static_cast<float>(rng.nextUnit53());
    std::int64_t lastPositive = -1;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        // Removed tokens are skipped, so a draw of exactly 0 cannot pick one.
        if (probabilities[i] <= 0) continue;
        lastPositive = static_cast<std::int64_t>(i);
        u -= probabilities[i];
        if (u <= 0) return lastPositive;
    }
    // Rounding can leave u above zero after the last token; the last one with a positive
    // probability is then taken, and 0 when there is none.
    return std::max<std::int64_t>(lastPositive, 0);
}

} // namespace norvox
