/*
 * Implements the flag that copies of a token share, along with its handlers, its sleepers and its
 * links to child tokens. Tokens and registrations are thin handles on a shared State, whose mutex
 * guards everything that changes. cancel() marks the flag and takes the handlers and children out
 * under the lock, then calls them with the lock released. Removing a handler waits for such a run
 * to end, which is what lets a Registration's owner destroy what the handler uses.
 */
#include "platform/core/CancellationToken.hpp"

#include "platform/core/CancellationError.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class CancellationToken::State {
public:
    explicit State(bool frozen = false) : frozen_(frozen) {}

    void cancel() {
        std::map<std::uint64_t, std::function<void()>> handlers;
        std::vector<std::weak_ptr<State>> children;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_ || frozen_) return;
            cancelled_ = true;
            // Swapping empties the member lists, so each handler runs once, and running them
            // unlocked lets a handler call back into this token without deadlock.
            handlers.swap(handlers_);
            children.swap(children_);
            running_ = true;
            runnerThread_ = std::this_thread::get_id();
        }
        // Wakes the sleepers in waitFor() before any handler runs; the second notification below
        // is for remove(), which waits for running_ to clear.
        changed_.notify_all();
        for (auto& [id, handler] : handlers) handler();
        for (auto& weakChild : children) {
            if (auto child = weakChild.lock()) child->cancel();
        }
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            runnerThread_ = {};
        }
        changed_.notify_all();
    }

    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // Returns 0 when already cancelled (the caller then runs the handler itself).
    std::uint64_t add(std::function<void()> handler) {
        std::lock_guard lock(mutex_);
        if (cancelled_) return 0;
        // Incremented first, so ids start at 1 and 0 stays free to mean "not registered".
        auto id = ++nextId_;
        handlers_.emplace(id, std::move(handler));
        return id;
    }

    // Removes a handler; if cancel() is running handlers on another thread, waits for it,
    // so that the handler's captures may be destroyed safely afterwards.
    void remove(std::uint64_t id) {
        std::unique_lock lock(mutex_);
        handlers_.erase(id);
        // Waiting here on the thread that runs the handlers would wait for itself forever.
        if (runningThread()) return;
        // Needed even if the erase found nothing, since cancel() may have taken the handler out
        // already. The caller must not hold a lock that a running handler wants.
        changed_.wait(lock, [&] { return !running_; });
    }

    void addChild(const std::shared_ptr<State>& child) {
        bool cancelNow = false;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                cancelNow = true;
            } else {
                // Clears out children that no longer exist, so a long-lived parent does not
                // collect dead links.
                std::erase_if(children_, [](const auto& weak) { return weak.expired(); });
                children_.push_back(child);
            }
        }
        // Done after the parent's lock is released, as cancel() does with its children; a child of
        // a cancelled token thus starts out cancelled.
        if (cancelNow) child->cancel();
    }

    bool waitFor(std::chrono::nanoseconds duration) {
        std::unique_lock lock(mutex_);
        // The predicate also covers a token cancelled before the wait, which returns false at
        // once, and ignores wake-ups meant for remove().
        return !changed_.wait_for(lock, duration, [&] { return cancelled_; });
    }

private:
    // Handlers may drop their own registration while cancel() runs them on this thread.
    bool runningThread() const { return runnerThread_ == std::this_thread::get_id(); }

    const bool frozen_; // the shared none() token ignores cancel()
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
    bool running_ = false;
    std::thread::id runnerThread_;
    std::uint64_t nextId_ = 0;
    std::map<std::uint64_t, std::function<void()>> handlers_;
    std::vector<std::weak_ptr<State>> children_;
};

CancellationToken::Registration::Registration(std::shared_ptr<State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
    other.id_ = 0;
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // Drops the handler held so far before taking the new one, so this may wait like the
        // destructor.
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
    if (state_ && id_ != 0) state_->remove(id_);
    state_.reset();
    id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

const CancellationToken& CancellationToken::none() {
    static const CancellationToken token(std::make_shared<State>(true));
    return token;
}

CancellationToken CancellationToken::child() const {
    CancellationToken token;
    state_->addChild(token.state_);
    return token;
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::isCancelled() const { return state_->isCancelled(); }

void CancellationToken::throwIfCancelled() const {
    if (isCancelled()) throw CancellationError();
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> handler) const {
    // Passed as a copy, because the handler is still needed here when add() refuses it.
    auto id = state_->add(handler);
    if (id == 0) {
        handler();
        return {};
    }
    return Registration(state_, id);
}

bool CancellationToken::waitFor(std::chrono::nanoseconds duration) const { return state_->waitFor(duration); }

} // namespace platform
