#pragma once

#include <chrono>
#include <mutex>

namespace platform::dispatch {

// Time sources. Every time limit and delay of the system is measured on an injected Clock so
// that tests move time by hand. Safe to call from any thread.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since an arbitrary start; never goes backwards.
    virtual double uptime() const = 0;
    // The wall clock.
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Seconds since 2001-01-01 00:00:00 UTC, from now().
    double absoluteTime() const;

    static Clock& system();
};

// The real clocks: steady_clock for uptime, system_clock for the wall.
class SystemClock final : public Clock {
public:
    double uptime() const override;
    std::chrono::system_clock::time_point now() const override;
};

// A clock that moves only when told. Uptime starts at 0, the wall clock at `wallStart`.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::time_point{
                             std::chrono::seconds(1'800'000'000)});

    double uptime() const override;
    std::chrono::system_clock::time_point now() const override;

    void advance(double seconds);
    void setUptime(double seconds);

private:
    mutable std::mutex mutex_;
    double uptime_ = 0;
    std::chrono::system_clock::time_point wallStart_;
};

} // namespace platform::dispatch
