/*
 * Measures elapsed time on a steady clock and formats it as milliseconds.
 */
#include "Norvox/TTS/Common/EngineTiming.hpp"

#include "platform/core/DecimalText.hpp"

#include <algorithm>
#include <cstdint>

namespace norvox {

double EngineTiming::secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string EngineTiming::wholeMilliseconds(double seconds) {
    return std::to_string(static_cast<long long>(seconds * 1000.0));
}

std::string EngineTiming::perStep(double seconds, std::int64_t steps) {
    // 0.5 s over 4 steps gives "125.0"; with 0 steps the divisor becomes 1, which avoids dividing
    // by zero.
    return platform::decimalText(seconds * 1000.0 / static_cast<double>(std::max<std::int64_t>(steps, 1)), 1);
}

} // namespace norvox
