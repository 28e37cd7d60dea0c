/*
 * Measures elapsed time on the engine's clock and writes durations as the short millisecond texts
 * of log lines.
 */
#include "Norvox/TTS/Chatterbox/EngineTiming.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace norvox {

double EngineTiming::secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string EngineTiming::wholeMilliseconds(double seconds) {
    // The cast drops the fraction: 0.0129 s reads "12".
    return std::to_string(static_cast<long long>(seconds * 1000.0));
}

std::string EngineTiming::formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string EngineTiming::perStep(double seconds, std::int64_t steps) {
    // At least one step is assumed: 0.5 s over 0 steps reads "500.0".
    return formatted("%.1f", seconds * 1000.0 / static_cast<double>(std::max<std::int64_t>(steps, 1)));
}

} // namespace norvox
