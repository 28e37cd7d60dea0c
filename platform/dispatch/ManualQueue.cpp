#include "platform/dispatch/ManualQueue.hpp"

#include <algorithm>

namespace platform::dispatch {

void ManualQueue::post(std::function<void()> work) { postAfter(0, WorkItem::make(std::move(work))); }

void ManualQueue::postAfter(double seconds, std::shared_ptr<WorkItem> item) {
    std::lock_guard lock(mutex_);
    items_.emplace(Key{clock_.uptime() + std::max(0.0, seconds), ++sequence_}, std::move(item));
}

void ManualQueue::sync(std::function<void()> work) {
    std::lock_guard run(runMutex_);
    work();
}

bool ManualQueue::isCurrent() const { return runner_.load() == std::this_thread::get_id(); }

bool ManualQueue::runOneDue() {
    std::shared_ptr<WorkItem> item;
    {
        std::lock_guard lock(mutex_);
        if (items_.empty() || items_.begin()->first.first > clock_.uptime()) return false;
        item = items_.begin()->second;
        items_.erase(items_.begin());
    }
    std::lock_guard run(runMutex_);
    auto previous = runner_.exchange(std::this_thread::get_id());
    try {
        item->perform();
    } catch (...) {
        // Like the real queues: a throwing block is dropped.
    }
    runner_.store(previous);
    return true;
}

std::size_t ManualQueue::runUntilIdle() {
    std::size_t count = 0;
    while (runOneDue()) ++count;
    return count;
}

void ManualQueue::advance(double seconds) {
    const double target = clock_.uptime() + std::max(0.0, seconds);
    runUntilIdle();
    while (true) {
        double next;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty() || items_.begin()->first.first > target) break;
            next = items_.begin()->first.first;
        }
        clock_.setUptime(next);
        runUntilIdle();
    }
    clock_.setUptime(target);
    runUntilIdle();
}

std::size_t ManualQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

} // namespace platform::dispatch
