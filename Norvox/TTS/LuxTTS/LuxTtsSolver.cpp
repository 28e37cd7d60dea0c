/*
 * Plain arithmetic for one synthesis pass. Consecutive values from timeSteps() serve as tCur and
 * tNext of anchorEulerUpdate(), and tokensIndex() spreads tokens over a frame count such as
 * featuresLength() estimates.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsSolver.hpp"

#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"

#include <cmath>

namespace norvox::LuxTtsSolver {

double featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                      double speed) {
    const auto p = static_cast<double>(promptFrames);
    // 200 prompt frames for 50 tokens and 80 text tokens at speed 1 give 200 + 320 = 520. A zero
    // token count yields infinity or NaN, not a trap.
    return p + std::ceil(p / static_cast<double>(promptTokenCount) * static_cast<double>(textTokenCount) / speed);
}

std::vector<double> timeSteps(int numSteps, double tShift) {
    std::vector<double> grid;
    grid.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int j = 0; j <= numSteps; ++j) {
        const double s = static_cast<double>(j) / numSteps;
        // With tShift 0.5 the midpoint s = 0.5 becomes 0.25 / 0.75, about 0.33; tShift 1 leaves
        // the grid even.
        grid.push_back(tShift * s / ((tShift - 1.0) * s + 1.0));
    }
    return grid;
}

std::vector<std::int64_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength) {
    // A count of zero takes the throw below instead of dividing by zero. For 10 frames and 3
    // tokens, perToken is 3 and the last frame maps to 3.
    const auto perToken = tokensCount > 0 ? featuresLength / tokensCount : 0;
    if (perToken < 1) throw LuxTtsError::degenerateDuration(featuresLength, tokensCount);
    std::vector<std::int64_t> map(static_cast<std::size_t>(featuresLength));
    for (std::int64_t i = 0; i < featuresLength; ++i) {
        map[static_cast<std::size_t>(i)] = i < tokensCount * perToken ? i / perToken : tokensCount;
    }
    return map;
}

std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur, double tNext,
                                      bool isLast) {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double x1 = x[i] + (1.0 - tCur) * v[i];
        // Before the last step this equals x + (tNext - tCur) v: x = 1, v = 2, times 0.25 and 0.5
        // give 0.5 * 0.5 + 0.5 * 2.5 = 1.5.
        out[i] = isLast ? x1 : (1.0 - tNext) * (x[i] - tCur * v[i]) + tNext * x1;
    }
    return out;
}

} // namespace norvox::LuxTtsSolver
