/*
 * Implements a real and a recording sleeper that both throw CancellationError through or because
 * of the token. The real one waits on the token itself, so cancellation can end the wait early.
 */
#include "platform/core/Sleeper.hpp"

#include "platform/core/CancellationError.hpp"

namespace platform {

Sleeper& Sleeper::system() {
    static auto* sleeper = new SystemSleeper; // never destroyed, like the queues that use it
    return *sleeper;
}

void SystemSleeper::sleepFor(std::chrono::nanoseconds duration, const CancellationToken& token) {
    token.throwIfCancelled();
    if (!token.waitFor(duration)) throw CancellationError();
}

void RecordingSleeper::sleepFor(std::chrono::nanoseconds duration, const CancellationToken& token) {
    {
        // Recorded before the cancellation check, so a sleep that throws still appears in
        // durations().
        std::lock_guard lock(mutex_);
        durations_.push_back(duration);
    }
    token.throwIfCancelled();
}

std::vector<std::chrono::nanoseconds> RecordingSleeper::durations() const {
    std::lock_guard lock(mutex_);
    return durations_;
}

} // namespace platform
