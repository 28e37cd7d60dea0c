#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::auth {
class OwnerAuthenticator;
}
namespace platform::dispatch {
class Queue;
}

namespace parlix {

// The owner lock of the archive: the history stays out of sight until the device's owner
// proves presence, and then stays open for a window of 900 s that each use extends. It gates
// presentation only; records are written and sealed whatever its state. The state lives in
// two settings ("archive_lock", "archive_open_until" in seconds since 1970), so an open window
// survives a restart; only "a prompt is up" is kept in memory.
//
// Thread safety: every operation runs on the main thread; the authentication's answer is
// moved to the main queue before it touches anything.
class ArchiveGate {
public:
    ArchiveGate() = delete;

    static constexpr double openWindow = 900; // seconds
    // The value "archive_open_until" takes when the lock is switched: the distant past.
    static constexpr double distantPast = -63114076800;

    // Start-up wiring: the owner authentication and the main queue (whose clock tells the time).
    // Until then no prompt can be shown and time is the main queue's.
    static void configure(std::shared_ptr<platform::auth::OwnerAuthenticator> authenticator,
                          platform::dispatch::Queue& mainQueue);

    // The lock is off, or the window still runs (now strictly earlier than its end).
    static bool isOpen();
    // Moves the end of a running window (or, with the lock off, of the window) to now + 900 s.
    static void touch();
    // Makes sure the archive is open, asking the owner when needed, then calls `then` with the
    // outcome on the main queue. While a prompt is up, or when no prompt can be shown, the
    // request is dropped and `then` is never called.
    static void unlock(std::string_view reason, std::function<void(bool)> then);
    // Switches the lock. Either way the window is reset first, so that the lock, once on again,
    // starts closed. Switching it off needs the archive open: while closed, the owner is asked
    // first and the switch applies only on success. Switching to the current state does nothing.
    static void setLock(bool on, std::string_view reason);

    // A prompt is on screen.
    static bool asking();
    // Forgets the wiring and the prompt state. Tests only.
    static void resetForTesting();
};

} // namespace parlix
