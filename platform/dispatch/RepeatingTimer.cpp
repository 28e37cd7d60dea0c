#include "platform/dispatch/RepeatingTimer.hpp"

#include <algorithm>
#include <cmath>

namespace platform::dispatch {

struct RepeatingTimer::State {
    State(Queue& q, double i, std::function<void()> t) : queue(q), interval(i), tick(std::move(t)) {}
    Queue& queue;
    double interval;
    std::function<void()> tick;
    mutable std::mutex mutex;
    double nextDeadline = 0;
    bool cancelled = false;
    std::shared_ptr<WorkItem> pending;
};

RepeatingTimer::RepeatingTimer(Queue& queue, double interval, std::function<void()> tick)
    : state_(std::make_shared<State>(queue, std::max(interval, 1e-6), std::move(tick))) {
    state_->nextDeadline = queue.clock().uptime() + state_->interval;
    schedule(state_);
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    if (state_->pending) state_->pending->cancel();
}

bool RepeatingTimer::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

void RepeatingTimer::schedule(const std::shared_ptr<State>& state) {
    std::weak_ptr<State> weak = state;
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    double delay = state->nextDeadline - state->queue.clock().uptime();
    state->pending = WorkItem::make([weak] {
        auto strong = weak.lock();
        if (!strong) return;
        {
            std::lock_guard inner(strong->mutex);
            if (strong->cancelled) return;
            double now = strong->queue.clock().uptime();
            strong->nextDeadline += strong->interval;
            if (strong->nextDeadline <= now) {
                double missed = std::floor((now - strong->nextDeadline) / strong->interval) + 1;
                strong->nextDeadline += missed * strong->interval;
            }
        }
        strong->tick();
        schedule(strong);
    });
    state->queue.postAfter(delay, state->pending);
}

} // namespace platform::dispatch
