#include "platform/portal/PortalSession.hpp"

#include "platform/portal/PortalSignal.hpp"

namespace platform::portal {

struct PortalSession::State {
    glib::ObjectPtr<GDBusConnection> bus;
    std::string path;
    PortalSignal closed;
    bool open = true;
    std::function<void()> closedHandler;
};

namespace {

using SessionState = PortalSession::State;

constexpr const char* sessionInterface = "org.freedesktop.portal.Session";

void ended(const std::shared_ptr<SessionState>& state) {
    if (!state->open) return;
    state->open = false;
    state->closed.reset();
    auto handler = std::move(state->closedHandler);
    if (handler) handler();
}

// Watches Closed on the state's path; a subscription held before is dropped after.
void subscribeClosed(const std::shared_ptr<SessionState>& state) {
    std::weak_ptr<SessionState> weak = state;
    state->closed = PortalSignal(state->bus.get(), sessionInterface, "Closed", state->path, [weak](GVariant*) {
        if (auto state = weak.lock()) ended(state);
    });
}

} // namespace

std::unique_ptr<PortalRequest> PortalSession::create(Portal& portal, const char* interface, PortalOptions options,
                                                     Created created) {
    auto token = portal.nextToken();
    options.add("session_handle_token", token);
    // Closed is watched from before the call, so a session the portal ends at once is seen ended.
    auto state = std::make_shared<State>();
    state->bus.reset(G_DBUS_CONNECTION(g_object_ref(portal.bus())));
    state->path = portal.sessionPath(token);
    subscribeClosed(state);
    return std::make_unique<PortalRequest>(
        portal, interface, "CreateSession", std::vector<GVariant*>{}, std::move(options),
        [state, created = std::move(created)](const PortalResponse& response) {
            if (!response.succeeded()) return created(nullptr, response);
            auto path = response.results.text("session_handle");
            if (!path || !g_variant_is_object_path(path->c_str()))
                return created(nullptr, PortalResponse{PortalResponse::Outcome::failed, response.results,
                                                       "the portal named no session"});
            if (!state->open)
                return created(nullptr, PortalResponse{PortalResponse::Outcome::ended, response.results,
                                                       "the portal ended the session at once"});
            if (*path != state->path) {
                // An older portal chose the path itself.
                state->path = *path;
                subscribeClosed(state);
            }
            created(std::unique_ptr<PortalSession>(new PortalSession(state)), response);
        });
}

PortalSession::PortalSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

PortalSession::PortalSession(Portal& portal, std::string path) : state_(std::make_shared<State>()) {
    state_->bus.reset(G_DBUS_CONNECTION(g_object_ref(portal.bus())));
    state_->path = std::move(path);
    subscribeClosed(state_);
}

PortalSession::~PortalSession() { close(); }

const std::string& PortalSession::path() const { return state_->path; }

bool PortalSession::isOpen() const { return state_->open; }

void PortalSession::close() {
    if (!state_->open) return;
    state_->open = false;
    state_->closedHandler = nullptr;
    state_->closed.reset();
    g_dbus_connection_call(state_->bus.get(), Portal::busName, state_->path.c_str(), sessionInterface, "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void PortalSession::setClosedHandler(std::function<void()> handler) { state_->closedHandler = std::move(handler); }

} // namespace platform::portal
