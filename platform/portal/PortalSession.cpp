#include "platform/portal/PortalSession.hpp"

#include "platform/log/CallbackGuard.hpp"

namespace platform::portal {

struct PortalSession::State {
    glib::ObjectPtr<GDBusConnection> bus;
    std::string path;
    guint subscription = 0;
    bool open = true;
    std::function<void()> closedHandler;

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
        state->open = false;
        state->unsubscribe();
        auto handler = std::move(state->closedHandler);
        if (handler) handler();
    });
}

void deleteWeakSession(gpointer data) noexcept { delete static_cast<WeakSession*>(data); }

} // namespace

std::unique_ptr<PortalRequest> PortalSession::create(Portal& portal, const char* interface, PortalOptions options,
                                                     Created created) {
    options.add("session_handle_token", portal.nextToken());
    return std::make_unique<PortalRequest>(
        portal, interface, "CreateSession", std::vector<GVariant*>{}, std::move(options),
        [&portal, created = std::move(created)](const PortalResponse& response) {
            if (!response.succeeded()) return created(nullptr, response);
            auto path = response.results.text("session_handle");
            if (!path || !g_variant_is_object_path(path->c_str()))
                return created(nullptr, PortalResponse{PortalResponse::Outcome::failed, response.results,
                                                       "the portal named no session"});
            created(std::make_unique<PortalSession>(portal, *path), response);
        });
}

PortalSession::PortalSession(Portal& portal, std::string path) : state_(std::make_shared<State>()) {
    state_->bus.reset(G_DBUS_CONNECTION(g_object_ref(portal.bus())));
    state_->path = std::move(path);
    state_->subscription = g_dbus_connection_signal_subscribe(
        state_->bus.get(), Portal::busName, sessionInterface, "Closed", state_->path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onClosed, new WeakSession(state_), deleteWeakSession);
}

PortalSession::~PortalSession() { close(); }

const std::string& PortalSession::path() const { return state_->path; }

bool PortalSession::isOpen() const { return state_->open; }

void PortalSession::close() {
    if (!state_->open) return;
    state_->open = false;
    state_->closedHandler = nullptr;
    state_->unsubscribe();
    g_dbus_connection_call(state_->bus.get(), Portal::busName, state_->path.c_str(), sessionInterface, "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void PortalSession::setClosedHandler(std::function<void()> handler) { state_->closedHandler = std::move(handler); }

} // namespace platform::portal
