#pragma once

#include <functional>

namespace platform::audio::capture {

enum class AuthorizationStatus { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

// The user's permission to record the microphone. The answer of a request may arrive on any
// thread.
class MicrophoneAccess {
public:
    virtual ~MicrophoneAccess() = default;
    virtual AuthorizationStatus authorizationStatus() = 0;
    virtual void requestAccess(std::function<void(bool granted)> answer) = 0;
};

// A desktop session without a permission system: recording is always allowed, and a request
// is answered at once on the caller's thread.
class GrantedMicrophoneAccess final : public MicrophoneAccess {
public:
    AuthorizationStatus authorizationStatus() override { return AuthorizationStatus::authorized; }
    void requestAccess(std::function<void(bool)> answer) override { answer(true); }
};

} // namespace platform::audio::capture
