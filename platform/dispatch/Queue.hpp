#pragma once

#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/WorkItem.hpp"

#include <functional>
#include <memory>

namespace platform::dispatch {

// Somewhere to run work: a serial queue with its own thread, the global pool, the main loop,
// or a hand-driven queue in tests. Delays are measured on the queue's clock. Work that
// throws is caught and dropped (queues never end the process).
class Queue {
public:
    virtual ~Queue() = default;

    virtual void post(std::function<void()> work) = 0;
    // Runs `item` once `seconds` have passed on clock(), unless it is cancelled first.
    virtual void postAfter(double seconds, std::shared_ptr<WorkItem> item) = 0;
    // Runs `work` on the queue and waits for it. Calling it from the queue itself runs the
    // work inline instead of deadlocking.
    virtual void sync(std::function<void()> work) = 0;
    // True on the queue's own thread (for a concurrent queue: on one of its threads).
    virtual bool isCurrent() const = 0;
    virtual const Clock& clock() const = 0;

    std::shared_ptr<WorkItem> postAfter(double seconds, std::function<void()> work) {
        auto item = WorkItem::make(std::move(work));
        postAfter(seconds, item);
        return item;
    }
};

// The application's main queue, installed once at start (the GLib loop, or a manual queue in
// tests) and kept installed while anything may use it. Reading it before anything was
// installed gives a process-wide serial queue. Components take their queue as a parameter;
// only the application's wiring reads this.
Queue& mainQueue();
void installMainQueue(std::shared_ptr<Queue> queue);

// A process-wide concurrent queue for background work.
Queue& globalQueue();

} // namespace platform::dispatch
