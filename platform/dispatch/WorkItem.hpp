#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace platform::dispatch {

// A block of work that can be cancelled before it runs. Cancelling does not stop a run
// already in progress. Safe to share between threads.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> work) : work_(std::move(work)) {}

    static std::shared_ptr<WorkItem> make(std::function<void()> work) {
        return std::make_shared<WorkItem>(std::move(work));
    }

    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

    // Runs the work unless cancelled.
    void perform() {
        if (!isCancelled()) work_();
    }

private:
    std::function<void()> work_;
    std::atomic<bool> cancelled_{false};
};

} // namespace platform::dispatch
