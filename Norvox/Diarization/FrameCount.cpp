/*
 * Converts seconds to a whole number of frames, so that callers get either a count that fits 64
 * bits or an exception.
 */
#include "Norvox/Diarization/FrameCount.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace norvox {

void requireFrameDuration(float frameDurationSeconds, const char* field) {
    // The negated comparison also rejects NaN, for which every ordered comparison is false.
    if (!(frameDurationSeconds > 0) || !std::isfinite(frameDurationSeconds))
        throw std::invalid_argument(std::string(field) + " must be a positive number of seconds");
}

std::int64_t framesFromSeconds(float seconds, float frameDurationSeconds, const char* field) {
    requireFrameDuration(frameDurationSeconds, "frameDurationSeconds");
    const float frames = std::round(seconds / frameDurationSeconds);
    // 2^63 is exact in single precision; every float below it converts without overflow.
    constexpr float limit = 9223372036854775808.0f;
    // NaN fails this form of the test too; -2^63 itself still fits, 2^63 does not.
    if (!(frames >= -limit && frames < limit))
        throw std::invalid_argument(std::string(field) + " gives a frame count that is not finite or beyond 64 bits");
    return static_cast<std::int64_t>(frames);
}

} // namespace norvox
