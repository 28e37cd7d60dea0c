#pragma once

#include "platform/dispatch/Queue.hpp"

#include <functional>
#include <memory>
#include <mutex>

namespace platform::dispatch {

// Runs `tick` on `queue` every `interval` seconds (the first time after one interval) until
// cancelled or destroyed. Ticks keep to the original schedule; a tick that is late by more
// than an interval skips the missed ones instead of bursting. cancel() may be called from
// any thread, including from inside a tick.
class RepeatingTimer {
public:
    RepeatingTimer(Queue& queue, double interval, std::function<void()> tick);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void cancel();
    bool isCancelled() const;

private:
    struct State;
    static void schedule(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

} // namespace platform::dispatch
