#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// A shared cancellation flag. Copies refer to the same flag; cancel() is sticky and wakes
// every sleeper and runs every registered handler once. A child token is cancelled when its
// parent is, but cancelling the child leaves the parent alone (task-group semantics).
// All members are safe to call from any thread.
class CancellationToken {
public:
    class State;

    // Unregisters its handler when destroyed; a handler never runs after that returns.
    class Registration {
    public:
        Registration() = default;
        Registration(std::shared_ptr<State> state, std::uint64_t id);
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

    private:
        void reset();
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    CancellationToken();

    // A token that is never cancelled (cancel() on it does nothing); shares one flag.
    static const CancellationToken& none();

    CancellationToken child() const;

    void cancel() const;
    bool isCancelled() const;
    // Throws CancellationError when cancelled.
    void throwIfCancelled() const;

    // Runs `handler` on cancel (at once, on this thread, when already cancelled).
    [[nodiscard]] Registration onCancel(std::function<void()> handler) const;

    // Waits up to `duration`; returns false (without throwing) when cancelled first.
    bool waitFor(std::chrono::nanoseconds duration) const;

private:
    explicit CancellationToken(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace platform
