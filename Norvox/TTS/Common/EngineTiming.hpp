#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace norvox {

// The clock and number formats of the timing lines the Chatterbox, Chatterbox Nano and NeuTTS
// managers log. Pure functions.
struct EngineTiming {
    EngineTiming() = delete;

    using Clock = std::chrono::steady_clock;

    static double secondsSince(Clock::time_point start);
    // Seconds x 1000, truncated toward zero.
    static std::string wholeMilliseconds(double seconds);
    // Milliseconds per step, "%.1f", with fewer than one step taken as one.
    static std::string perStep(double seconds, std::int64_t steps);
};

} // namespace norvox
