#pragma once

#include "platform/dispatch/Clock.hpp"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

namespace testsupport {

// A clock moved by hand that counts who reads it, so that a test can wait until a waiting
// thread has looked at the time it set (and so has decided with it) before going on.
class ObservedClock final : public platform::dispatch::Clock {
public:
    double uptime() const override;
    std::chrono::system_clock::time_point now() const override { return manual_.now(); }

    void advance(double seconds) { manual_.advance(seconds); }
    // How often `thread` has read the uptime.
    std::size_t readsBy(std::thread::id thread) const;
    // Waits until `thread` has read the uptime at least `count` times; false when that does
    // not happen within 10 s of real time (the test then fails instead of hanging).
    bool awaitReadsBy(std::thread::id thread, std::size_t count) const;
    // Moves the clock, then waits until `thread` has read it once more.
    bool advanceSeenBy(double seconds, std::thread::id thread);

private:
    platform::dispatch::ManualClock manual_;
    mutable std::mutex mutex_;
    mutable std::condition_variable read_;
    mutable std::map<std::thread::id, std::size_t> reads_;
};

} // namespace testsupport
