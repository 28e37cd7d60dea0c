#pragma once

#include "platform/dispatch/Queue.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::dispatch {

// A labelled queue that runs its work one item at a time, in posting order, on threads of
// its own (`threads` > 1 makes it a concurrent queue). Delayed items use the system clock and
// run in deadline order. The destructor runs what is already due, then joins the threads;
// delayed items not yet due are dropped.
class SerialQueue final : public Queue {
public:
    explicit SerialQueue(std::string label, unsigned threads = 1);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    using Queue::postAfter;
    void post(std::function<void()> work) override;
    void postAfter(double seconds, std::shared_ptr<WorkItem> item) override;
    void sync(std::function<void()> work) override;
    bool isCurrent() const override;
    const Clock& clock() const override { return Clock::system(); }

    const std::string& label() const { return label_; }

private:
    void run();

    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> ready_;
    std::multimap<double, std::shared_ptr<WorkItem>> delayed_; // deadline (uptime) -> item
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace platform::dispatch
