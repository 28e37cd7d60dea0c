#pragma once

#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/Queue.hpp"

#include <functional>
#include <memory>

namespace parlix {

// Runs blocking calls one at a time on a serial queue while each caller waits with a time
// limit measured on a clock. Work is never cancelled: a call that overruns its limit keeps
// running, and its caller is told so. Callers still waiting behind an overrunning call give up
// at once instead of queueing behind something that may never end, and their work is dropped
// unrun. A call whose caller stopped waiting before it started still runs later, and counts as
// overrunning while it does.
//
// A limit counts either from the moment the call starts on the queue, so that time spent
// behind other calls is not charged to it, or from the moment its caller starts waiting.
//
// Thread safety: run() may be called from any number of threads at once. The queue must be
// serial and used by nothing else; queued work keeps the shared state alive, so the object may
// go away while a call still runs, as long as the queue and the clock stay.
class WatchedQueue {
public:
    enum class Counting { fromStart, fromWait };
    enum class Ending {
        done,    // the work finished in time (run() rethrows what it threw)
        overran, // the limit passed; the work runs on
        stalled, // a call ahead overran before this one started; this one's work is dropped
    };

    WatchedQueue(platform::dispatch::Queue& queue, const platform::dispatch::Clock& clock);
    ~WatchedQueue();
    WatchedQueue(const WatchedQueue&) = delete;
    WatchedQueue& operator=(const WatchedQueue&) = delete;

    // Posts `work` and waits for it; `limit` in seconds on the clock.
    Ending run(double limit, Counting counting, std::function<void()> work);
    // Whether a call's work is running now.
    bool busy() const;

private:
    struct Call;
    struct State;

    platform::dispatch::Queue& queue_;
    std::shared_ptr<State> state_;
};

} // namespace parlix
