#include "ParlixShell/Engines/WatchedQueue.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace parlix {
namespace {

// How long a waiter sleeps before it reads the clock again: a clock moved by hand wakes no
// one, so waiters look at it this often. The end of a call wakes them at once.
constexpr double clockPollSeconds = 0.02;

} // namespace

struct WatchedQueue::Call {
    double waitStart = 0;
    bool started = false;
    double startedAt = 0;
    bool finished = false;
    bool overran = false;   // its limit passed while it ran, or its caller left before it started
    bool abandoned = false; // drop the work when its turn comes
    std::exception_ptr error;
};

struct WatchedQueue::State {
    explicit State(const platform::dispatch::Clock& clock) : clock(clock) {}

    const platform::dispatch::Clock& clock;
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<Call> running; // guarded by mutex

    void perform(const std::shared_ptr<Call>& call, const std::function<void()>& work) {
        {
            std::lock_guard lock(mutex);
            if (call->abandoned) return;
            call->started = true;
            call->startedAt = clock.uptime();
            running = call;
        }
        changed.notify_all();
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            call->finished = true;
            call->error = error;
            if (running == call) running.reset();
        }
        changed.notify_all();
    }
};

WatchedQueue::WatchedQueue(platform::dispatch::Queue& queue, const platform::dispatch::Clock& clock)
    : queue_(queue), state_(std::make_shared<State>(clock)) {}

WatchedQueue::~WatchedQueue() = default;

WatchedQueue::Ending WatchedQueue::run(double limit, Counting counting, std::function<void()> work) {
    auto call = std::make_shared<Call>();
    call->waitStart = state_->clock.uptime();
    queue_.post([state = state_, call, work = std::move(work)] { state->perform(call, work); });

    std::unique_lock lock(state_->mutex);
    for (;;) {
        if (call->finished) {
            if (call->error) std::rethrow_exception(call->error);
            return Ending::done;
        }
        // One reading of the clock per round, so every decision below sees one time.
        const double now = state_->clock.uptime();
        const bool counts = call->started || counting == Counting::fromWait;
        const double deadline = (counting == Counting::fromStart ? call->startedAt : call->waitStart) + limit;
        if (counts && now >= deadline) {
            call->overran = true;
            lock.unlock();
            state_->changed.notify_all();
            return Ending::overran;
        }
        if (!call->started && state_->running && state_->running->overran) {
            call->abandoned = true;
            return Ending::stalled;
        }
        const double pause = counts ? std::min(deadline - now, clockPollSeconds) : clockPollSeconds;
        state_->changed.wait_for(lock, std::chrono::duration<double>(pause));
    }
}

bool WatchedQueue::busy() const {
    std::lock_guard lock(state_->mutex);
    return state_->running != nullptr;
}

} // namespace parlix
