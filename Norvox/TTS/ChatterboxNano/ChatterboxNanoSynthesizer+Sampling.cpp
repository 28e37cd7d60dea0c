/*
 * Draws one token id from a row of logits. Temperature, top-k, top-p and the repetition penalty
 * edit the logits in place in that order, and the survivors become weights for a single random
 * draw. Removed entries are marked with negative infinity, which the steps share as their signal.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

namespace norvox {
namespace {

constexpr float removed = -std::numeric_limits<float>::infinity();

float largestOf(std::span<const float> logits) {
    float largest = removed;
    for (const float value : logits)
        if (value > largest) largest = value;
    return largest;
}

// exp(logit - largest) for every logit not removed, 0 for the removed ones.
std::vector<float> weightsOf(std::span<const float> logits) {
    // Subtracting the largest logit keeps each exponent at or below 0, so exp cannot overflow.
    const float largest = largestOf(logits);
    std::vector<float> weights(logits.size(), 0.0f);
    for (std::size_t i = 0; i < logits.size(); ++i)
        if (logits[i] != removed) weights[i] = std::exp(logits[i] - largest);
    return weights;
}

void topKFilter(std::span<float> logits, int topK) {
    std::vector<float> sorted(logits.begin(), logits.end());
    std::ranges::sort(sorted, std::greater<>());
    // Needs topK within 1 ... size. Values equal to the threshold stay: {3, 2, 2, 1} with topK 2
    // keeps three.
    const float threshold = sorted[static_cast<std::size_t>(topK - 1)];
    for (auto& value : logits)
        if (value < threshold) value = removed;
}

void topPFilter(std::span<float> logits, float topP) {
    const auto weights = weightsOf(logits);
    float sum = 0;
    for (const float w : weights)
        sum += w;
    std::vector<std::size_t> order(logits.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable order keeps the lower index first among equal weights, so the cut is repeatable.
    std::ranges::stable_sort(order, std::greater<>(), [&](std::size_t i) { return weights[i]; });
    float cumulative = 0;
    for (std::size_t position = 0; position < order.size(); ++position) {
        cumulative += weights[order[position]] / sum;
        // The token that reaches topP is kept. Shares 0.5, 0.3, 0.2 with topP 0.7 stop at 0.8 and
        // remove only the third.
        if (cumulative >= topP) {
            for (auto later = position + 1; later < order.size(); ++later)
                logits[order[later]] = removed;
            return;
        }
    }
}

} // namespace

std::int64_t ChatterboxNanoSynthesizer::sample(std::span<float> logits, std::span<const std::int64_t> generated,
                                               float temperature, int topK, float topP, float repetitionPenalty,
                                               SplitMix64& rng) {
    const auto count = static_cast<std::int64_t>(logits.size());
    // The whole history is checked before any logit changes; the penalty below indexes with it.
    for (const auto token : generated) {
        if (token < 0 || token >= count) {
            throw ChatterboxError::processingFailed("history token " + std::to_string(token) + " outside 0..<" +
                                                    std::to_string(count));
        }
    }
    if (temperature > 0 && temperature != 1.0f) {
        const float factor = 1.0f / temperature;
        for (auto& value : logits)
            value *= factor;
    }
    if (topK >= 1 && topK < count) topKFilter(logits, topK);
    if (topP < 1.0f && !logits.empty()) topPFilter(logits, topP);
    if (repetitionPenalty != 1.0f) {
        // The set penalises a repeated token once. Running after the filters, the penalty cannot
        // bring back a removed token.
        for (const auto token : std::set<std::int64_t>(generated.begin(), generated.end())) {
            auto& value = logits[static_cast<std::size_t>(token)];
            if (!std::isfinite(value)) continue;
            // Both forms lower the logit for a penalty above 1: at 1.2, 2.4 becomes 2.0 and -1.0
            // becomes -1.2.
            value = value >= 0 ? value / repetitionPenalty : value * repetitionPenalty;
        }
    }
    const auto weights = weightsOf(logits);
    float sum = 0;
    for (const float w : weights)
        sum += w;
    // With weights 1.0 and 0.5 and a unit draw of 0.8, r starts at 1.2, falls to 0.2, then below
    // 0, and picks index 1.
    float r = sum * static_cast<float>(rng.nextUnit53());
    std::int64_t lastPositive = -1;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (weights[i] <= 0) continue;
        lastPositive = static_cast<std::int64_t>(i);
        r -= weights[i];
        if (r <= 0) return lastPositive;
    }
    // Rounding can leave r just above 0; the last positive weight then wins, or index 0 if there
    // was none.
    return std::max<std::int64_t>(lastPositive, 0);
}

} // namespace norvox
