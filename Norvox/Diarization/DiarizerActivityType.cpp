/*
 * Turns an activity type into a plain function pointer, so one lookup can serve a whole run of
 * probabilities.
 */
#include "Norvox/Diarization/DiarizerActivityType.hpp"

#include <cmath>

namespace norvox {
namespace {

float identity(float probability) { return probability; }

float logOdds(float probability) {
    constexpr float lowest = 1e-6f;
    constexpr float highest = 0.999999f;
    float p = probability;
    // Without the bounds, 0 would give minus infinity and 1 a division by zero; with them the
    // result stays between about -13.8 and 13.8.
    if (p <= lowest) p = lowest;
    if (p > highest) p = highest;
    return std::log(p / (1 - p)); // a NaN passes both comparisons and stays NaN
}

} // namespace

DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) {
    return type == DiarizerActivityType::logits ? logOdds : identity;
}

} // namespace norvox
