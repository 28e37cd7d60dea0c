#pragma once

#include <chrono>

namespace norvox {

// The clock of the stage timings the diarizers log and report. Pure functions.
struct DiarizerTiming {
    DiarizerTiming() = delete;

    using Clock = std::chrono::steady_clock;

    static double secondsSince(Clock::time_point start);
    static double millisecondsSince(Clock::time_point start);
};

} // namespace norvox
