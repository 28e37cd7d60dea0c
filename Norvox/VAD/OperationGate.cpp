#include "Norvox/VAD/OperationGate.hpp"

#include "platform/core/CancellationError.hpp"

#include <algorithm>

namespace norvox {

void OperationGate::acquire(const platform::CancellationToken& token) {
    token.throwIfCancelled();
    OperationWaiter waiter{0};
    {
        const std::lock_guard guard(lock_);
        if (!operationInProgress_) {
            operationInProgress_ = true;
            return;
        }
        waiter.id = ++nextWaiterId_;
        operationWaiters_.push_back(&waiter);
    }
    // Registered outside the lock: the handler takes it, and runs at once when the token was
    // cancelled meanwhile. Declared before the lock below, so it is dropped after the lock is
    // released (dropping it waits for a handler running on another thread).
    const auto registration = token.onCancel([this, id = waiter.id] { cancelOperation(id); });
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return waiter.outcome != OperationWaiter::Outcome::waiting; });
    const bool granted = waiter.outcome == OperationWaiter::Outcome::granted;
    guard.unlock();
    if (!granted) throw platform::CancellationError();
}

void OperationGate::release() {
    {
        const std::lock_guard guard(lock_);
        if (operationWaiters_.empty()) {
            operationInProgress_ = false;
            return;
        }
        operationWaiters_.front()->outcome = OperationWaiter::Outcome::granted;
        operationWaiters_.pop_front();
    }
    changed_.notify_all();
}

void OperationGate::cancelOperation(std::uint64_t id) {
    {
        const std::lock_guard guard(lock_);
        const auto it = std::find_if(operationWaiters_.begin(), operationWaiters_.end(),
                                     [id](const OperationWaiter* waiter) { return waiter->id == id; });
        if (it == operationWaiters_.end()) return;
        (*it)->outcome = OperationWaiter::Outcome::cancelled;
        operationWaiters_.erase(it);
    }
    changed_.notify_all();
}

std::size_t OperationGate::waitingCount() const {
    const std::lock_guard guard(lock_);
    return operationWaiters_.size();
}

} // namespace norvox
