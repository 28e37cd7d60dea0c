#include "platform/ui/SessionBusCommandService.hpp"

#include "platform/glib/BusConnection.hpp"
#include "platform/glib/GLibHandles.hpp"
#include "platform/log/CallbackGuard.hpp"

#include <gio/gio.h>

namespace platform::ui {

struct SessionBusCommandService::State {
    Handler handler;
    glib::ObjectPtr<GDBusConnection> bus;
    guint registration = 0;
    guint ownership = 0;
    bool owns = false;

    ~State() {
        if (ownership) g_bus_unown_name(ownership);
        if (bus && registration) g_dbus_connection_unregister_object(bus.get(), registration);
    }
};

namespace {

using ServiceState = SessionBusCommandService::State;

std::string commandsIntrospection(const std::string& interface) {
    return "<node><interface name='" + interface +
           "'><method name='Toggle'/><method name='Start'/><method name='Stop'/></interface></node>";
}

void onCommandCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer data) noexcept {
    log::guardCallback("D-Bus command handler", [&] {
        auto command = remoteCommandFromMethod(method);
        if (!command) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "no such command");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // A copy: the handler may end the service.
        auto handler = static_cast<ServiceState*>(data)->handler;
        if (handler) handler(*command);
    });
}

void onCommandsNameAcquired(GDBusConnection*, const gchar*, gpointer data) noexcept {
    static_cast<ServiceState*>(data)->owns = true;
}

void onCommandsNameLost(GDBusConnection*, const gchar*, gpointer data) noexcept {
    static_cast<ServiceState*>(data)->owns = false;
}

const GDBusInterfaceVTable commandsVtable{onCommandCall, nullptr, nullptr, {}};

} // namespace

SessionBusCommandService::SessionBusCommandService(const Options& options, Handler handler)
    : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    if (!g_dbus_is_name(options.identifier.c_str())) return;
    state_->bus = glib::connectBus(options.address);
    if (!state_->bus) return;
    auto interface = interfaceName(options.identifier);
    GError* failure = nullptr;
    std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> node(
        g_dbus_node_info_new_for_xml(commandsIntrospection(interface).c_str(), &failure), g_dbus_node_info_unref);
    glib::ErrorPtr parseFailure(failure);
    if (!node) return;
    failure = nullptr;
    state_->registration =
        g_dbus_connection_register_object(state_->bus.get(), objectPath(options.identifier).c_str(),
                                          node->interfaces[0], &commandsVtable, state_.get(), nullptr, &failure);
    glib::ErrorPtr registerFailure(failure);
    if (!state_->registration) return;
    // Not queued: while another instance holds the name, its commands are its own.
    state_->ownership =
        g_bus_own_name_on_connection(state_->bus.get(), options.identifier.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     onCommandsNameAcquired, onCommandsNameLost, state_.get(), nullptr);
}

SessionBusCommandService::~SessionBusCommandService() = default;

bool SessionBusCommandService::ownsName() const { return state_->owns; }

std::string SessionBusCommandService::objectPath(const std::string& identifier) {
    std::string path = "/" + identifier;
    for (auto& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

} // namespace platform::ui
