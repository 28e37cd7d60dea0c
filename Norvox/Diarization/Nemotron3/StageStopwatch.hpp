#pragma once

#include <chrono>

namespace norvox {

// Times the stages of one pipeline run on the monotonic clock: each lap() gives the seconds
// since the start or the previous lap. A plain value for one thread.
class StageStopwatch {
public:
    double lap() {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - start_).count();
        start_ = now;
        return seconds;
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace norvox
