#include "Norvox/VAD/VadSegment.hpp"

#include <cmath>
#include <limits>

namespace norvox {
namespace {

// The conversion is undefined in C++ for NaN and out-of-range values, so those are mapped first.
std::int64_t truncatedSample(double seconds, double sampleRate) {
    const double position = std::trunc(seconds * sampleRate);
    if (std::isnan(position)) return 0;
    constexpr double limit = 9.2233720368547748e18; // 2^63
    if (position >= limit) return std::numeric_limits<std::int64_t>::max();
    if (position <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(position);
}

} // namespace

std::int64_t VadSegment::startSample(double sampleRate) const { return truncatedSample(startTime, sampleRate); }
std::int64_t VadSegment::endSample(double sampleRate) const { return truncatedSample(endTime, sampleRate); }

std::int64_t VadSegment::sampleCount(double sampleRate) const {
    // Saturating, since both ends may sit at the limits.
    std::int64_t count = 0;
    if (__builtin_sub_overflow(endSample(sampleRate), startSample(sampleRate), &count))
        return endSample(sampleRate) > 0 ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::min();
    return count;
}

} // namespace norvox
