/*
 * Plays back a scripted microphone permission: a test sets the status and the answer, and code
 * using the MicrophoneAccess interface reads them, all under one mutex. The two are independent,
 * so granting a request leaves the status as it was.
 */
#pragma once

#include "platform/audio/capture/MicrophoneAccess.hpp"

#include <mutex>

namespace platform::audio::capture {

// A permission for tests: its status and the answer to every request are set by the test.
class FakeMicrophoneAccess final : public MicrophoneAccess {
public:
    void setStatus(AuthorizationStatus status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    void setAnswer(bool granted) {
        std::lock_guard lock(mutex_);
        granted_ = granted;
    }
    int requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    AuthorizationStatus authorizationStatus() override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    void requestAccess(std::function<void(bool)> answer) override {
        bool granted;
        {
            std::lock_guard lock(mutex_);
            ++requests_;
            granted = granted_;
        }
        // Runs on the caller's thread after the lock is released, so the answer may call back into
        // this object without a deadlock.
        answer(granted);
    }

private:
    mutable std::mutex mutex_;
    AuthorizationStatus status_ = AuthorizationStatus::authorized;
    bool granted_ = true;
    int requests_ = 0;
};

} // namespace platform::audio::capture
