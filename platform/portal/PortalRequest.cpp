/*
 * Carries one portal call from its sending to its answer. The constructor subscribes to Response
 * and then sends the call; onCalled takes the method reply, which confirms or changes the request
 * path, and onResponse takes the answer. A failed call and an answer both end in finish, where
 * only the first counts. The callbacks hold weak references to the shared state, so one that
 * arrives after the request is destroyed finds nothing to act on.
 */
#include "platform/portal/PortalRequest.hpp"

#include "platform/log/CallbackGuard.hpp"

namespace platform::portal {

// Owned by the request; a callback locks it just for the time it runs. Once pending is false, no
// later reply or signal has any effect.
struct PortalRequest::State {
    glib::ObjectPtr<GDBusConnection> bus;
    glib::ObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    std::string token;
    std::string path;
    guint subscription = 0;
    bool pending = true;
    Completion completion;

    void unsubscribe() {
        if (subscription) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
        subscription = 0;
    }
};

namespace {

using RequestState = PortalRequest::State;
using WeakRequest = std::weak_ptr<RequestState>;

constexpr const char* requestInterface = "org.freedesktop.portal.Request";

PortalResponse::Outcome outcomeOf(guint32 code) {
    switch (code) {
    case 0: return PortalResponse::Outcome::success;
    case 1: return PortalResponse::Outcome::cancelled;
    default: return PortalResponse::Outcome::ended;
    }
}

// Ends the request once: the subscription goes, then the completion runs (it may destroy the
// request; the caller's reference keeps the state alive until it returns).
void finish(const std::shared_ptr<RequestState>& state, const PortalResponse& response) {
    if (!state->pending) return;
    state->pending = false;
    state->unsubscribe();
    // Moved to a local, since the completion may destroy the request; the destructor then finds
    // pending false and sends no Close.
    auto completion = std::move(state->completion);
    if (completion) completion(response);
}

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer data) noexcept {
    log::guardCallback("portal Response handler", [&] {
        auto state = static_cast<WeakRequest*>(data)->lock();
        // g_variant_get needs the exact type, so a signal with another signature is ignored and
        // the request stays pending.
        if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        guint32 code = 0;
        GVariant* results = nullptr;
        // The @ hands back the dictionary as a new reference, which `held` releases; PortalResults
        // takes one of its own.
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        glib::VariantPtr held(results);
        finish(state, PortalResponse{outcomeOf(code), PortalResults(held.get()), {}});
    });
}

void deleteWeakRequest(gpointer data) noexcept { delete static_cast<WeakRequest*>(data); }

void subscribe(const std::shared_ptr<RequestState>& state) {
    // The heap-allocated weak pointer belongs to the subscription, and GDBus frees it through
    // deleteWeakRequest once the subscription is gone. A strong pointer would keep the state alive
    // for as long as the subscription.
    state->subscription = g_dbus_connection_signal_subscribe(
        state->bus.get(), Portal::busName, requestInterface, "Response", state->path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onResponse, new WeakRequest(state), deleteWeakRequest);
}

void onCalled(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    // Takes ownership at once, so the weak pointer is freed on each way out, even when the request
    // no longer exists.
    std::unique_ptr<WeakRequest> weak(static_cast<WeakRequest*>(data));
    GError* failure = nullptr;
    glib::VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure));
    glib::ErrorPtr error(failure);
    log::guardCallback("portal request reply handler", [&] {
        auto state = weak->lock();
        // Response can arrive before the method reply; the request has then already finished.
        if (!state || !state->pending) return;
        if (!reply) {
            finish(state, PortalResponse{PortalResponse::Outcome::failed, {}, error ? error->message : "no reply"});
            return;
        }
        const gchar* handle = nullptr;
        // &o borrows the string from `reply`, which outlives its use here.
        g_variant_get(reply.get(), "(&o)", &handle);
        if (state->path == handle) return;
        // An older portal chose its own path: wait for the answer there. The new subscription
        // comes first: while one is held, GDBus keeps knowing the portal's owner, and matches
        // at once.
        auto old = state->subscription;
        state->path = handle;
        subscribe(state);
        // subscribe has overwritten the stored id, so the old subscription can be ended only
        // through the saved one.
        g_dbus_connection_signal_unsubscribe(state->bus.get(), old);
    });
}

} // namespace

PortalRequest::PortalRequest(Portal& portal, const char* interface, const char* method, std::vector<GVariant*> leading,
                             PortalOptions options, Completion completion)
    : state_(std::make_shared<State>()) {
    std::vector<glib::VariantPtr> arguments;
    // Sinking comes before the steps below that can throw, so the arguments are released if one
    // does.
    for (GVariant* argument : leading) arguments.emplace_back(g_variant_ref_sink(argument));
    state_->bus.reset(G_DBUS_CONNECTION(g_object_ref(portal.bus())));
    state_->token = portal.nextToken();
    state_->path = portal.requestPath(state_->token);
    state_->completion = std::move(completion);
    // Replaces any handle_token the caller put in, since the awaited path is built from this
    // token.
    options.add("handle_token", state_->token);
    arguments.push_back(options.dictionary());

    std::vector<GVariant*> children;
    for (const auto& argument : arguments) children.push_back(argument.get());
    // The tuple takes its own references to the children. It is floating, so the call below
    // consumes it.
    GVariant* tuple = g_variant_new_tuple(children.data(), children.size());

    subscribe(state_);
    // With the reply type (o), GDBus turns a reply of another shape into an error, so onCalled can
    // unpack it without a check. The default timeout (-1) covers the method reply, not the wait
    // for Response.
    g_dbus_connection_call(state_->bus.get(), Portal::busName, Portal::objectPath, interface, method, tuple,
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, state_->cancellable.get(), onCalled,
                           new WeakRequest(state_));
}

PortalRequest::~PortalRequest() {
    if (!state_->pending) return;
    // Cleared before the cancel, so the cancelled call cannot reach the completion.
    state_->pending = false;
    state_->completion = nullptr;
    state_->unsubscribe();
    g_cancellable_cancel(state_->cancellable.get());
    // The path may be the one onCalled switched to. No callback is given, so the outcome of Close
    // is ignored.
    g_dbus_connection_call(state_->bus.get(), Portal::busName, state_->path.c_str(), requestInterface, "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

const std::string& PortalRequest::token() const { return state_->token; }

std::string PortalRequest::path() const { return state_->path; }

bool PortalRequest::isPending() const { return state_->pending; }

} // namespace platform::portal
