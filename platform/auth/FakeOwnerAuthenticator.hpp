#pragma once

#include "platform/auth/OwnerAuthenticator.hpp"

#include <deque>
#include <mutex>

namespace platform::auth {

// Owner authentication for tests: whether a prompt can be shown is scripted, prompts are
// counted and their replies held until the test answers them. Thread-safe.
class FakeOwnerAuthenticator : public OwnerAuthenticator {
public:
    std::unique_ptr<OwnerAuthContext> makeContext() override;

    // What canEvaluate answers: available, or not with this reason (nullopt: no reason given).
    void setAvailable(bool available, std::optional<std::string> reason = std::nullopt);

    // Answers the oldest prompt still waiting; false when none waits.
    bool answer(bool success, std::optional<std::string> failure = std::nullopt);

    int prompts() const;
    int waiting() const;
    std::string lastReason() const;
    std::string lastCancelTitle() const;

private:
    class Context;
    mutable std::mutex mutex_;
    bool available_ = true;
    std::optional<std::string> unavailableReason_;
    std::deque<OwnerAuthContext::Reply> pending_;
    int prompts_ = 0;
    std::string lastReason_;
    std::string lastCancelTitle_;
};

} // namespace platform::auth
