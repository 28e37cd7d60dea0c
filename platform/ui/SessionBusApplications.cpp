#include "platform/ui/SessionBusApplications.hpp"

#include <gio/gio.h>
#include <set>
#include <string>

namespace platform::ui {

struct SessionBusApplications::State {
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    std::set<std::string> names;

    ~State() {
        g_cancellable_cancel(cancellable);
        if (bus && subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (bus) g_object_unref(bus);
        g_object_unref(cancellable);
    }
};

namespace {

using State = SessionBusApplications::State;

// Well-known names look like application identifiers; unique names start with a colon.
bool isApplicationName(const char* name) {
    return name && name[0] != ':' && std::string(name).find('.') != std::string::npos;
}

void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                    gpointer data) {
    auto* state = static_cast<State*>(data);
    const gchar* name = nullptr;
    const gchar* oldOwner = nullptr;
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
    if (!isApplicationName(name)) return;
    if (newOwner && *newOwner)
        state->names.insert(name);
    else
        state->names.erase(name);
}

void onListed(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply) return; // cancelled or refused: the notices still keep the list
    auto* state = static_cast<State*>(data);
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) {
        if (isApplicationName(name)) state->names.insert(name);
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
}

void onConnected(GObject*, GAsyncResult* result, gpointer data) {
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) return; // no session bus, or the watcher is gone (cancelled)
    auto* state = static_cast<State*>(data);
    state->bus = bus;
    state->subscription = g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                             "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
                                                             G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged, state, nullptr);
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, state->cancellable, onListed,
                           state);
}

} // namespace

SessionBusApplications::SessionBusApplications() : state_(std::make_shared<State>()) {
    g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable, onConnected, state_.get());
}

SessionBusApplications::~SessionBusApplications() = default;

std::vector<std::string> SessionBusApplications::identifiers() { return {state_->names.begin(), state_->names.end()}; }

} // namespace platform::ui
