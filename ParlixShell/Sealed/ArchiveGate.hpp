#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::auth {
class OwnerAuthenticator;
}
namespace platform::dispatch {
class Queue;
}

namespace parlix {

class I18n;
class Settings;

// The owner lock of the archive: the history stays out of sight until the device's owner
// proves presence, and then stays open for a window of 900 s that each use extends. It gates
// presentation only; records are written and sealed whatever its state. The state lives in
// two settings ("archive_lock", "archive_open_until" in seconds since 1970), so an open window
// survives a restart; only "a prompt is up" is kept in memory.
//
// Thread safety: every operation runs on the main thread; the authentication's answer is
// moved to the main queue before it touches anything, and is dropped once the gate is gone.
class ArchiveGate {
public:
    struct Dependencies {
        Settings& settings;
        const I18n& i18n;
        // The owner's authentication; none: no prompt can be shown.
        std::shared_ptr<platform::auth::OwnerAuthenticator> authenticator;
        platform::dispatch::Queue& mainQueue; // its clock tells the time
    };

    static constexpr double openWindow = 900; // seconds
    // The value "archive_open_until" takes when the lock is switched: the distant past.
    static constexpr double distantPast = -63114076800;

    explicit ArchiveGate(Dependencies dependencies);
    ~ArchiveGate();
    ArchiveGate(const ArchiveGate&) = delete;
    ArchiveGate& operator=(const ArchiveGate&) = delete;

    // The lock is off, or the window still runs (now strictly earlier than its end).
    bool isOpen() const;
    // Moves the end of a running window (or, with the lock off, of the window) to now + 900 s.
    void touch();
    // Makes sure the archive is open, asking the owner when needed, then calls `then` with the
    // outcome on the main queue. While a prompt is up, or when no prompt can be shown, the
    // request is dropped and `then` is never called.
    void unlock(std::string_view reason, std::function<void(bool)> then);
    // Switches the lock. Either way the window is reset first, so that the lock, once on again,
    // starts closed. Switching it off needs the archive open: while closed, the owner is asked
    // first and the switch applies only on success. Switching to the current state does nothing.
    void setLock(bool on, std::string_view reason);

    // A prompt is on screen.
    bool asking() const { return asking_; }

private:
    double now() const;
    bool lockOn() const;
    bool windowRuns() const;
    void finishPrompt(bool success, const std::optional<std::string>& failure, const std::function<void(bool)>& then);

    Dependencies deps_;
    bool asking_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace parlix
