#include "platform/dispatch/Semaphore.hpp"

#include <chrono>

namespace platform::dispatch {

void Semaphore::signal() {
    // Notify under the lock: a waiter may destroy the semaphore as soon as it wakes.
    std::lock_guard lock(mutex_);
    ++count_;
    available_.notify_one();
}

void Semaphore::wait() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return count_ > 0; });
    --count_;
}

bool Semaphore::waitFor(double seconds) {
    std::unique_lock lock(mutex_);
    if (!available_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count_ > 0; })) return false;
    --count_;
    return true;
}

} // namespace platform::dispatch
