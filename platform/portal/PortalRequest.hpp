#pragma once

#include "platform/portal/Portal.hpp"
#include "platform/portal/PortalOptions.hpp"
#include "platform/portal/PortalResponse.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::portal {

// One portal call that answers through a request object: the options get a fresh
// "handle_token", the request's Response signal is subscribed on the path the portal derives
// from it before the call goes out (so a quick answer is never missed), and the completion gets
// the response code and results once. A portal that gives back another request path (older
// ones do) is followed there. Destroying a pending request drops its completion and asks the
// portal to close the request. Replies and signals arrive on the thread-default main context
// of the thread that made the request; the completion runs there, outside any lock, and may
// destroy the request.
class PortalRequest {
public:
    using Completion = std::function<void(const PortalResponse&)>;

    // Calls `method` of `interface` on the portal object with the `leading` arguments (floating
    // values, sunk here) followed by `options`.
    PortalRequest(Portal& portal, const char* interface, const char* method, std::vector<GVariant*> leading,
                  PortalOptions options, Completion completion);
    ~PortalRequest();
    PortalRequest(const PortalRequest&) = delete;
    PortalRequest& operator=(const PortalRequest&) = delete;

    // The handle token sent, and the request path awaited.
    const std::string& token() const;
    std::string path() const;
    bool isPending() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace platform::portal
