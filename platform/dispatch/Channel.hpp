#pragma once

#include "platform/core/CancellationError.hpp"
#include "platform/core/CancellationToken.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::dispatch {

// An unbounded queue of values from any number of producers to its readers, which ends once:
// normally or with an error. Values sent before the end are still received after it. A value
// sent after the end is dropped (send() returns false), so a producer may keep sending after
// its reader went away. A reader that stops early terminates the channel, dropping what is
// queued; a termination handler learns of the end, whichever side ended it. Every member is
// safe to call from any thread.
template <class T> class Channel {
public:
    // Queues the value; false (and the value dropped) when the channel has ended.
    bool send(T value) {
        {
            const std::lock_guard lock(mutex_);
            if (closed_) return false;
            values_.push_back(std::move(value));
        }
        available_.notify_one();
        return true;
    }

    // Ends the channel; `error` (optional) is thrown to readers once the queued values are taken.
    // Only the first call counts.
    void close(std::exception_ptr error = nullptr) { end(std::move(error), false); }

    // The reader's end: drops the queued values and ends the channel normally, unless it has
    // ended already. Later receives find nothing.
    void terminate() { end(nullptr, true); }

    // Installs the handler that runs once, on the thread that ends the channel (close() or
    // terminate()), outside the channel's lock; at once, on this thread, when it has ended
    // already. A later handler replaces one that has not run.
    void onTermination(std::function<void()> handler) {
        {
            const std::lock_guard lock(mutex_);
            if (!closed_) {
                onTermination_ = std::move(handler);
                return;
            }
        }
        if (handler) handler();
    }

    // Waits for the next value; none once the channel ended normally and is drained, the closing
    // error once it ended with one. With a token, a cancellation throws CancellationError.
    std::optional<T> receive(const CancellationToken& cancellation = CancellationToken::none()) {
        const auto wake = cancellation.onCancel([this] {
            const std::lock_guard lock(mutex_);
            available_.notify_all();
        });
        std::unique_lock lock(mutex_);
        available_.wait(lock, [&] { return !values_.empty() || closed_ || cancellation.isCancelled(); });
        if (cancellation.isCancelled()) throw CancellationError();
        return takeLocked();
    }

    // The next value without waiting; none when nothing is queued (or after a normal end).
    std::optional<T> tryReceive() {
        const std::lock_guard lock(mutex_);
        if (values_.empty() && !closed_) return std::nullopt;
        return takeLocked();
    }

    bool isClosed() const {
        const std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    void end(std::exception_ptr error, bool dropQueued) {
        std::function<void()> handler;
        std::deque<T> dropped;
        {
            const std::lock_guard lock(mutex_);
            if (dropQueued) {
                dropped.swap(values_);
                error_ = nullptr;
            }
            if (closed_) return;
            closed_ = true;
            error_ = std::move(error);
            handler = std::move(onTermination_);
        }
        available_.notify_all();
        if (handler) handler();
    }

    std::optional<T> takeLocked() {
        if (!values_.empty()) {
            auto value = std::move(values_.front());
            values_.pop_front();
            return value;
        }
        if (error_) std::rethrow_exception(error_);
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::deque<T> values_;                // guarded by mutex_
    bool closed_ = false;                 // guarded by mutex_
    std::exception_ptr error_;            // guarded by mutex_
    std::function<void()> onTermination_; // guarded by mutex_; runs once
};

} // namespace platform::dispatch
