#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The arithmetic of one LuxTTS pass: the length estimate, the step grid of the flow-matching
// solver, the frame-to-token map and the anchored Euler update. Pure functions.
namespace norvox::LuxTtsSolver {

// P + ceil(P / promptTokenCount x textTokenCount / speed), in double precision; the caller
// checks the value is finite and in range before converting it.
double featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                      double speed);
// numSteps + 1 times from 0 to 1, bent toward 0 by tShift.
std::vector<double> timeSteps(int numSteps, double tShift);
// F entries: every token gets F / T frames in order, the rest go to the pad slot T. Throws
// LuxTtsError::degenerateDuration when F / T is below 1.
std::vector<std::int64_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength);
// Per element: the predicted end point x + (1 - tCur) v, or on a step that is not the last the
// mix (1 - tNext) x0 + tNext x1 of the predicted start x - tCur v and that end point.
std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur, double tNext,
                                      bool isLast);

} // namespace norvox::LuxTtsSolver
