#include "platform/glib/BusConnection.hpp"

namespace platform::glib {

ObjectPtr<GDBusConnection> connectBus(const std::optional<std::string>& address, GError** failure) {
    ObjectPtr<GDBusConnection> bus;
    if (address) {
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        bus.reset(g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, failure));
    } else {
        bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, failure));
    }
    if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
}

} // namespace platform::glib
