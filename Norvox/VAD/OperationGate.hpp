#pragma once

#include "platform/core/CancellationToken.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace norvox {

// A first-come-first-served gate for operations that must not interleave although each one
// waits on slow work: one holder at a time, the others queued in arrival order. Releasing hands
// the gate straight to the first waiter, so an operation arriving meanwhile queues behind it
// (no barging). A waiter whose token is cancelled leaves the queue alone and fails; the others
// keep their order.
// Thread safety: all members may be called from any thread; the holder calls release() once
// per successful acquire().
class OperationGate {
public:
    OperationGate() = default;
    OperationGate(const OperationGate&) = delete;
    OperationGate& operator=(const OperationGate&) = delete;

    // Returns holding the gate. Throws platform::CancellationError without queueing when
    // `token` is already cancelled, and after leaving the queue when it is cancelled while
    // waiting. A waiter handed the gate just before its cancellation took effect keeps it.
    void acquire(const platform::CancellationToken& token);
    // Hands the gate to the first waiter, or frees it when none waits.
    void release();
    // Operations queued behind the holder.
    std::size_t waitingCount() const;

    // Holds a gate acquired by the caller until it goes out of scope.
    class Held {
    public:
        explicit Held(OperationGate& gate) : gate_(gate) {}
        ~Held() { gate_.release(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        OperationGate& gate_;
    };

private:
    struct OperationWaiter {
        enum class Outcome { waiting, granted, cancelled };
        std::uint64_t id;
        Outcome outcome = Outcome::waiting;
    };

    // Removes the waiter with this id and fails it; nothing when it was already handed the gate.
    void cancelOperation(std::uint64_t id);

    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool operationInProgress_ = false;              // guarded by lock_
    std::uint64_t nextWaiterId_ = 0;                // guarded by lock_
    std::deque<OperationWaiter*> operationWaiters_; // guarded by lock_; each lives on its waiter's stack
};

} // namespace norvox
