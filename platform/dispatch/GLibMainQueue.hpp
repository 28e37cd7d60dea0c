#pragma once

#include "platform/dispatch/Queue.hpp"

namespace platform::dispatch {

// The main queue of a GLib/GTK application: work runs on the thread that iterates the default
// main context. post() and postAfter() are safe from any thread; sync() from another thread
// waits until the loop has run the work.
class GLibMainQueue final : public Queue {
public:
    using Queue::postAfter;
    void post(std::function<void()> work) override;
    void postAfter(double seconds, std::shared_ptr<WorkItem> item) override;
    void sync(std::function<void()> work) override;
    bool isCurrent() const override;
    const Clock& clock() const override { return Clock::system(); }
};

} // namespace platform::dispatch
