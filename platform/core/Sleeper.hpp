#pragma once

#include "platform/core/CancellationToken.hpp"

#include <chrono>
#include <mutex>
#include <vector>

namespace platform {

// Waits that can be cut short by cancellation. Retry loops and time-outs sleep through an
// injected Sleeper so that tests run them without waiting real time.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Sleeps for `duration`; throws CancellationError when `token` is cancelled first.
    virtual void sleepFor(std::chrono::nanoseconds duration, const CancellationToken& token) = 0;

    // The real sleeper, shared by the process.
    static Sleeper& system();
};

// Sleeps on the wall clock, waking early on cancellation.
class SystemSleeper final : public Sleeper {
public:
    void sleepFor(std::chrono::nanoseconds duration, const CancellationToken& token) override;
};

// Test double: records each requested duration and returns at once (still throwing when
// the token is already cancelled).
class RecordingSleeper final : public Sleeper {
public:
    void sleepFor(std::chrono::nanoseconds duration, const CancellationToken& token) override;
    std::vector<std::chrono::nanoseconds> durations() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> durations_;
};

} // namespace platform
