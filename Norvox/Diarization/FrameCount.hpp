#pragma once

#include <cstdint>

namespace norvox {

// seconds / frameDurationSeconds in single precision, rounded to the nearest frame with halves
// away from zero (0.2 s at 0.08 s is 2.5 frames, so 3). Throws std::invalid_argument naming
// `field` when the frame duration is not a positive finite number or the frame count is not
// finite or does not fit a 64-bit integer.
std::int64_t framesFromSeconds(float seconds, float frameDurationSeconds, const char* field);

// Throws std::invalid_argument naming `field` unless the frame duration is positive and finite.
void requireFrameDuration(float frameDurationSeconds, const char* field);

} // namespace norvox
