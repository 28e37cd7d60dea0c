#include "platform/dispatch/Clock.hpp"

namespace platform::dispatch {
namespace {

// 2001-01-01 00:00:00 UTC in Unix seconds.
constexpr double referenceDateUnixSeconds = 978'307'200.0;

} // namespace

double Clock::absoluteTime() const {
    using namespace std::chrono;
    return duration<double>(now().time_since_epoch()).count() - referenceDateUnixSeconds;
}

Clock& Clock::system() {
    // Never destroyed: queue threads may still read the clock while the process exits.
    static auto* clock = new SystemClock;
    return *clock;
}

double SystemClock::uptime() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::chrono::system_clock::time_point SystemClock::now() const { return std::chrono::system_clock::now(); }

ManualClock::ManualClock(std::chrono::system_clock::time_point wallStart) : wallStart_(wallStart) {}

double ManualClock::uptime() const {
    std::lock_guard lock(mutex_);
    return uptime_;
}

std::chrono::system_clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(uptime_));
}

void ManualClock::advance(double seconds) {
    std::lock_guard lock(mutex_);
    if (seconds > 0) uptime_ += seconds;
}

void ManualClock::setUptime(double seconds) {
    std::lock_guard lock(mutex_);
    if (seconds > uptime_) uptime_ = seconds;
}

} // namespace platform::dispatch
