/*
 * Simulates the owner prompt for tests. Contexts keep no state of their own: they write titles,
 * reasons and replies into the authenticator under its mutex. A call to evaluate only queues the
 * reply, and nothing is answered until the test calls answer.
 */
#include "platform/auth/FakeOwnerAuthenticator.hpp"

namespace platform::auth {

// Holds a plain reference, so the authenticator must outlive its contexts. Queued replies belong
// to the authenticator and survive the context.
class FakeOwnerAuthenticator::Context : public OwnerAuthContext {
public:
    explicit Context(FakeOwnerAuthenticator& owner) : owner_(owner) {}

    void setLocalizedCancelTitle(const std::string& title) override {
        std::lock_guard lock(owner_.mutex_);
        owner_.lastCancelTitle_ = title;
    }

    bool canEvaluate(std::optional<std::string>& reason) override {
        std::lock_guard lock(owner_.mutex_);
        // Overwrites the caller's value either way, so an old reason is cleared when prompts are
        // available.
        reason = owner_.available_ ? std::nullopt : owner_.unavailableReason_;
        return owner_.available_;
    }

    void evaluate(const std::string& localizedReason, Reply reply) override {
        std::lock_guard lock(owner_.mutex_);
        ++owner_.prompts_;
        owner_.lastReason_ = localizedReason;
        owner_.pending_.push_back(std::move(reply));
    }

private:
    FakeOwnerAuthenticator& owner_;
};

std::unique_ptr<OwnerAuthContext> FakeOwnerAuthenticator::makeContext() { return std::make_unique<Context>(*this); }

void FakeOwnerAuthenticator::setAvailable(bool available, std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    available_ = available;
    unavailableReason_ = std::move(reason);
}

// Replies leave in the order they came. After two evaluate calls, one answer leaves waiting() at 1
// while prompts() stays 2.
bool FakeOwnerAuthenticator::answer(bool success, std::optional<std::string> failure) {
    OwnerAuthContext::Reply reply;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return false;
        reply = std::move(pending_.front());
        pending_.pop_front();
    }
    reply(success, std::move(failure)); // outside the lock: the reply may start another prompt
    return true;
}

int FakeOwnerAuthenticator::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

int FakeOwnerAuthenticator::waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(pending_.size());
}

std::string FakeOwnerAuthenticator::lastReason() const {
    std::lock_guard lock(mutex_);
    return lastReason_;
}

std::string FakeOwnerAuthenticator::lastCancelTitle() const {
    std::lock_guard lock(mutex_);
    return lastCancelTitle_;
}

} // namespace platform::auth
