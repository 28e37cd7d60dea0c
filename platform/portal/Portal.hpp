#pragma once

#include "platform/glib/GLibHandles.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform::portal {

// The desktop portal service on a message bus: its bus name and object, the handle tokens of
// the calls made through it and the request and session paths the portal derives from them.
// Tokens carry a random part as well as a count, so several Portal objects on one connection
// (the session bus connection is shared in a process) never wait on each other's requests.
// Use it on one thread: the one whose main context gets the replies and signals.
class Portal {
public:
    static constexpr const char* busName = "org.freedesktop.portal.Desktop";
    static constexpr const char* objectPath = "/org/freedesktop/portal/desktop";

    // `bus` is a message bus connection (the session bus, or a test's private bus).
    explicit Portal(glib::ObjectPtr<GDBusConnection> bus);
    // The portal on the user's session bus; null when there is no session bus.
    static std::unique_ptr<Portal> onSessionBus();

    GDBusConnection* bus() const { return bus_.get(); }

    // A fresh handle token: letters, digits and underscores, unique in this process.
    std::string nextToken();
    // "/org/freedesktop/portal/desktop/request/<sender>/<token>": the path the portal gives
    // the request made with `token`, where <sender> is this connection's unique name without
    // its colon and with its dots as underscores.
    std::string requestPath(const std::string& token) const;
    // The same for the session made with session handle token `token`.
    std::string sessionPath(const std::string& token) const;

    // The "version" property of `interface` on the portal object; 0 when the bus has no portal
    // service or the service lacks the interface. A blocking call bounded by `timeoutMs`,
    // meant for a backend's availability probe at start.
    std::uint32_t interfaceVersion(const char* interface, int timeoutMs = 2000) const;

    // Tells the portal which application this unsandboxed process is (its desktop file's
    // identifier), so the desktop keys what it grants and remembers (shortcuts, remote-desktop
    // consent) to it. Call it once per connection, before any other portal call; false where
    // the portal has no registry (older versions find the identifier themselves) or refuses.
    // A blocking call bounded by `timeoutMs`.
    bool registerApplication(const std::string& applicationId, int timeoutMs = 2000) const;

private:
    std::string handlePath(const char* kind, const std::string& token) const;

    glib::ObjectPtr<GDBusConnection> bus_;
    std::string tokenPrefix_;
    std::uint64_t issued_ = 0;
};

} // namespace platform::portal
