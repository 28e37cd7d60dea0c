#pragma once

#include <condition_variable>
#include <mutex>

namespace platform::dispatch {

// A counting semaphore with a timed wait. Safe from any thread.
class Semaphore {
public:
    explicit Semaphore(long initial = 0) : count_(initial) {}

    void signal();
    void wait();
    // Returns false when `seconds` pass without a signal.
    bool waitFor(double seconds);

private:
    std::mutex mutex_;
    std::condition_variable available_;
    long count_;
};

} // namespace platform::dispatch
