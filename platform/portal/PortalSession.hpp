#pragma once

#include "platform/portal/Portal.hpp"
#include "platform/portal/PortalOptions.hpp"
#include "platform/portal/PortalRequest.hpp"

#include <functional>
#include <memory>
#include <string>

namespace platform::portal {

// A portal session (global shortcuts, remote desktop, ...): made by an interface's
// CreateSession, ended by Close, which destroying it calls when it is still open. The portal may
// end it itself (its Closed signal): the closed handler then runs once on the main context of
// the thread that made it, and the session reads as closed. Use it on that thread.
class PortalSession {
public:
    // The session, or null with the response that refused it.
    using Created = std::function<void(std::unique_ptr<PortalSession> session, const PortalResponse& response)>;

    // Calls `interface`'s CreateSession with `options` plus a fresh "session_handle_token"
    // (and the request's "handle_token"). The session path is the one the response names in
    // "session_handle" (a string or an object path); a success without one is refused as
    // `failed`. Keep the request until `created` runs (dropping it drops the call), and the
    // portal until then too.
    static std::unique_ptr<PortalRequest> create(Portal& portal, const char* interface, PortalOptions options,
                                                 Created created);

    // A session the portal made at `path`; watches its Closed signal.
    PortalSession(Portal& portal, std::string path);
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    const std::string& path() const;
    bool isOpen() const;
    // Asks the portal to end the session (once; later calls do nothing).
    void close();
    // Runs when the portal ends the session; not when close() does.
    void setClosedHandler(std::function<void()> handler);

    struct State;

private:
    explicit PortalSession(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

} // namespace platform::portal
