#pragma once

#include "platform/dispatch/Queue.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::dispatch {

// A queue for tests that runs nothing by itself: the test drains it and moves its ManualClock.
// Work is run on the thread that calls runUntilIdle() or advance(). Items become due in
// deadline order, items with one deadline in posting order. post() and postAfter() are safe
// from any thread; sync() runs the work inline on the caller (under the queue's run lock, so
// still one at a time).
class ManualQueue final : public Queue {
public:
    explicit ManualQueue(ManualClock& clock) : clock_(clock) {}

    using Queue::postAfter;
    void post(std::function<void()> work) override;
    void postAfter(double seconds, std::shared_ptr<WorkItem> item) override;
    void sync(std::function<void()> work) override;
    bool isCurrent() const override;
    const Clock& clock() const override { return clock_; }

    // Runs every item due at the current time, including items they post; returns how many ran.
    std::size_t runUntilIdle();
    // Moves the clock forward by `seconds`, stopping at each pending deadline on the way to run
    // what is due there, so that work sees the time it was scheduled for.
    void advance(double seconds);
    // Items waiting (due or not), cancelled ones included.
    std::size_t pendingCount() const;

private:
    using Key = std::pair<double, std::uint64_t>; // deadline, posting sequence
    bool runOneDue();

    ManualClock& clock_;
    mutable std::mutex mutex_;
    std::recursive_mutex runMutex_;
    std::atomic<std::thread::id> runner_{};
    std::uint64_t sequence_ = 0;
    std::map<Key, std::shared_ptr<WorkItem>> items_;
};

} // namespace platform::dispatch
