/*
 * Ties a portal signal subscription to the lifetime of an object. The handler lives on the heap
 * and belongs to the subscription, not to the PortalSignal, so moving the object leaves the
 * pointer given to GDBus valid. A nonzero id_ marks a subscription this object has to end, and
 * reset does so.
 */
#include "platform/portal/PortalSignal.hpp"

#include "platform/log/CallbackGuard.hpp"
#include "platform/portal/Portal.hpp"

#include <utility>

namespace platform::portal {
namespace {

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* parameters,
              gpointer data) noexcept {
    log::guardCallback(member, [&] { (*static_cast<PortalSignal::Handler*>(data))(parameters); });
}

void deleteHandler(gpointer data) noexcept { delete static_cast<PortalSignal::Handler*>(data); }

} // namespace

PortalSignal::PortalSignal(GDBusConnection* bus, const char* interface, const char* member, const std::string& path,
                           Handler handler)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))) {
    id_ = g_dbus_connection_signal_subscribe(bus, Portal::busName, interface, member, path.c_str(), nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, onSignal, new Handler(std::move(handler)),
                                             deleteHandler);
}

PortalSignal::~PortalSignal() { reset(); }

// The source is left with id 0, so its destructor unsubscribes nothing.
PortalSignal::PortalSignal(PortalSignal&& other) noexcept
    : bus_(std::move(other.bus_)), id_(std::exchange(other.id_, 0)) {}

PortalSignal& PortalSignal::operator=(PortalSignal&& other) noexcept {
    if (this != &other) {
        // The current subscription goes first; otherwise its id would be overwritten and it would
        // stay active.
        reset();
        bus_ = std::move(other.bus_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void PortalSignal::reset() noexcept {
    // Unsubscribing needs the connection, so bus_ is released last. A second reset finds id 0 and
    // skips this.
    if (id_) g_dbus_connection_signal_unsubscribe(bus_.get(), id_);
    id_ = 0;
    bus_.reset();
}

} // namespace platform::portal
