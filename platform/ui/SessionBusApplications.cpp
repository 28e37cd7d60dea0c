/*
 * Keeps a set of the dotted names owned on the session bus, without blocking the main loop. The
 * constructor asks for the bus; onConnected then subscribes to owner changes and requests the
 * current names. onListed and onOwnerChanged fill the same State, from which identifiers()
 * answers. The callbacks get a bare State pointer, so State's destructor has to end both the
 * pending calls and the subscription.
 */
#include "platform/ui/SessionBusApplications.hpp"

#include "platform/glib/GLibHandles.hpp"
#include "platform/log/CallbackGuard.hpp"

#include <gio/gio.h>
#include <set>
#include <string>

namespace platform::ui {

struct SessionBusApplications::State {
    glib::ObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    glib::ObjectPtr<GDBusConnection> bus;
    guint subscription = 0;
    std::set<std::string> names;

    ~State() {
        // A cancelled g_bus_get or ListNames still calls back later, when this State is gone. Both
        // callbacks therefore finish their call first and return on a null result before they
        // touch `data`.
        g_cancellable_cancel(cancellable.get());
        if (bus && subscription) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    }
};

namespace {

using State = SessionBusApplications::State;

// Well-known names look like application identifiers; unique names start with a colon.
bool isApplicationName(const char* name) {
    // The colon test is needed beside the dot: the unique name ":1.42" has a dot too.
    // "org.example.Editor" passes.
    return name && name[0] != ':' && std::string(name).find('.') != std::string::npos;
}

void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                    gpointer data) noexcept {
    log::guardCallback("D-Bus NameOwnerChanged handler", [&] {
        auto* state = static_cast<State*>(data);
        const gchar* name = nullptr;
        const gchar* oldOwner = nullptr;
        const gchar* newOwner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
        if (!isApplicationName(name)) return;
        // An empty new owner means the name was given up. If it passes straight to another owner,
        // the insert changes nothing.
        if (newOwner && *newOwner)
            state->names.insert(name);
        else
            state->names.erase(name);
    });
}

void onListed(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    glib::VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    if (!reply) return; // cancelled or refused: the notices still keep the list
    log::guardCallback("D-Bus ListNames reply handler", [&] {
        auto* state = static_cast<State*>(data);
        GVariantIter* iterator = nullptr;
        g_variant_get(reply.get(), "(as)", &iterator);
        glib::VariantIterPtr names(iterator);
        const gchar* name = nullptr;
        while (g_variant_iter_next(names.get(), "&s", &name)) {
            if (isApplicationName(name)) state->names.insert(name);
        }
    });
}

void onConnected(GObject*, GAsyncResult* result, gpointer data) noexcept {
    glib::ObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, nullptr));
    if (!bus) return; // no session bus, or the watcher is gone (cancelled)
    auto* state = static_cast<State*>(data);
    state->bus = std::move(bus);
    // Subscribed before listing, so a name taken in between is not missed; one that arrives both
    // ways is stored once.
    state->subscription = g_dbus_connection_signal_subscribe(
        state->bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged, state, nullptr);
    g_dbus_connection_call(state->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           state->cancellable.get(), onListed, state);
}

} // namespace

SessionBusApplications::SessionBusApplications() : state_(std::make_shared<State>()) {
    g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable.get(), onConnected, state_.get());
}

SessionBusApplications::~SessionBusApplications() = default;

// In the set's sorted order; empty until the bus has answered.
std::vector<std::string> SessionBusApplications::identifiers() { return {state_->names.begin(), state_->names.end()}; }

} // namespace platform::ui
