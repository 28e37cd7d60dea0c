/*
 * Creates, watches and ends portal sessions. create subscribes to Closed on the predicted path,
 * sends CreateSession through a PortalRequest and, on success, hands the same state to a new
 * PortalSession, so the watch has no gap between the two. Both onClosed and close clear the open
 * flag before doing anything else, and whichever comes second does nothing.
 */
#include "platform/portal/PortalSession.hpp"

#include "platform/log/CallbackGuard.hpp"

namespace platform::portal {

struct PortalSession::State {
    glib::ObjectPtr<GDBusConnection> bus;
    std::string path;
    guint subscription = 0;
    bool open = true;
    std::function<void()> closedHandler;

    // A CreateSession that fails or is dropped leaves a state that no PortalSession closes; this
    // removes its subscription.
    ~State() { unsubscribe(); }
    void unsubscribe() {
        if (subscription) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
        subscription = 0;
    }
};

namespace {

using SessionState = PortalSession::State;
using WeakSession = std::weak_ptr<SessionState>;

constexpr const char* sessionInterface = "org.freedesktop.portal.Session";

void onClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              gpointer data) noexcept {
    log::guardCallback("portal session Closed handler", [&] {
        auto state = static_cast<WeakSession*>(data)->lock();
        if (!state || !state->open) return;
        // Cleared before the handler runs, so a handler that destroys the session sends no Close
        // back to the portal.
        state->open = false;
        state->unsubscribe();
        auto handler = std::move(state->closedHandler);
        if (handler) handler();
    });
}

void deleteWeakSession(gpointer data) noexcept { delete static_cast<WeakSession*>(data); }

void subscribeClosed(const std::shared_ptr<SessionState>& state) {
    // The subscription holds a weak pointer: a strong one would keep ~State, and the unsubscribe
    // in it, from running.
    state->subscription = g_dbus_connection_signal_subscribe(
        state->bus.get(), Portal::busName, sessionInterface, "Closed", state->path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onClosed, new WeakSession(state), deleteWeakSession);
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
    // The completion owns the state until a session takes a share, so dropping the pending request
    // also ends the watch on Closed.
    return std::make_unique<PortalRequest>(
        portal, interface, "CreateSession", std::vector<GVariant*>{}, std::move(options),
        [state, created = std::move(created)](const PortalResponse& response) {
            if (!response.succeeded()) return created(nullptr, response);
            auto path = response.results.text("session_handle");
            // The text may have come as a plain string, and GDBus needs a valid object path for
            // the subscription and for Close.
            if (!path || !g_variant_is_object_path(path->c_str()))
                return created(nullptr, PortalResponse{PortalResponse::Outcome::failed, response.results,
                                                       "the portal named no session"});
            // Closed can arrive before the response. onClosed has then already unsubscribed, and
            // the caller gets `ended` instead of a dead session.
            if (!state->open)
                return created(nullptr, PortalResponse{PortalResponse::Outcome::ended, response.results,
                                                       "the portal ended the session at once"});
            if (*path != state->path) {
                // An older portal chose the path itself. The new subscription comes first: while
                // one is held, GDBus keeps knowing the portal's owner, and matches at once.
                auto old = state->subscription;
                state->path = *path;
                subscribeClosed(state);
                // subscribeClosed has stored the new id, so only the saved one still names the old
                // subscription.
                g_dbus_connection_signal_unsubscribe(state->bus.get(), old);
            }
            // Uses new because make_unique cannot reach the private constructor.
            created(std::unique_ptr<PortalSession>(new PortalSession(state)), response);
        });
}

PortalSession::PortalSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

PortalSession::PortalSession(Portal& portal, std::string path) : state_(std::make_shared<State>()) {
    state_->bus.reset(G_DBUS_CONNECTION(g_object_ref(portal.bus())));
    state_->path = std::move(path);
    // The session starts as open, so destroying this object sends Close even though create was not
    // used.
    subscribeClosed(state_);
}

PortalSession::~PortalSession() { close(); }

const std::string& PortalSession::path() const { return state_->path; }

bool PortalSession::isOpen() const { return state_->open; }

void PortalSession::close() {
    if (!state_->open) return;
    state_->open = false;
    // Dropped along with the subscription, so ending the session from this side does not run the
    // handler.
    state_->closedHandler = nullptr;
    state_->unsubscribe();
    g_dbus_connection_call(state_->bus.get(), Portal::busName, state_->path.c_str(), sessionInterface, "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void PortalSession::setClosedHandler(std::function<void()> handler) { state_->closedHandler = std::move(handler); }

} // namespace platform::portal
