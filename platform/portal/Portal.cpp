/*
 * Builds the tokens and object paths that tie portal calls to their answers, and makes two kinds
 * of blocking call on the portal object. The constructor checks the connection and picks a random
 * prefix; nextToken adds a rising count to it, and the path builders join a token with the
 * connection's unique name. The blocking calls pass no error location, so a failure shows only as
 * 0 or false.
 */
#include "platform/portal/Portal.hpp"

#include "platform/core/Uuid.hpp"
#include "platform/glib/BusConnection.hpp"

#include <algorithm>
#include <stdexcept>

namespace platform::portal {
namespace {

// The unique name ":1.42" as a path element: "1_42".
std::string senderElement(GDBusConnection* bus) {
    const gchar* unique = g_dbus_connection_get_unique_name(bus);
    // A peer-to-peer connection has no unique name, and without one no request or session path can
    // be built.
    if (!unique) throw std::invalid_argument("portal: the connection is not to a message bus");
    std::string element = unique[0] == ':' ? unique + 1 : unique;
    std::replace(element.begin(), element.end(), '.', '_');
    return element;
}

// Eight hex digits of a random identifier (no hyphen in the first eight).
std::string randomPrefix() { return "parlix_" + Uuid::random().string().substr(0, 8) + "_"; }

} // namespace

Portal::Portal(glib::ObjectPtr<GDBusConnection> bus) : bus_(std::move(bus)), tokenPrefix_(randomPrefix()) {
    // Comes before senderElement, which hands the pointer straight to GDBus.
    if (!bus_) throw std::invalid_argument("portal: no bus connection");
    senderElement(bus_.get()); // checked once here, so the path builders cannot fail later
}

std::unique_ptr<Portal> Portal::onSessionBus() {
    auto bus = glib::connectBus(std::nullopt);
    return bus ? std::make_unique<Portal>(std::move(bus)) : nullptr;
}

// The increment comes first, so the first token ends in _1 and the second in _2.
std::string Portal::nextToken() { return tokenPrefix_ + std::to_string(++issued_); }

std::string Portal::requestPath(const std::string& token) const { return handlePath("request", token); }

std::string Portal::sessionPath(const std::string& token) const { return handlePath("session", token); }

// With the unique name :1.42, the kind "request" and the token "t_1", the result is
// /org/freedesktop/portal/desktop/request/1_42/t_1.
std::string Portal::handlePath(const char* kind, const std::string& token) const {
    return std::string(objectPath) + "/" + kind + "/" + senderElement(bus_.get()) + "/" + token;
}

std::uint32_t Portal::interfaceVersion(const char* interface, int timeoutMs) const {
    glib::VariantPtr reply(
        g_dbus_connection_call_sync(bus_.get(), busName, objectPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, nullptr));
    if (!reply) return 0;
    GVariant* boxed = nullptr;
    // Get returns the property boxed in a variant. Unboxing yields a new reference, which `value`
    // releases.
    g_variant_get(reply.get(), "(v)", &boxed);
    glib::VariantPtr value(boxed);
    // A version of another type reads as 0, the same as no answer.
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value.get()) : 0;
}

bool Portal::registerApplication(const std::string& applicationId, int timeoutMs) const {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // Building the argument tuple ends the options builder, left empty here, and the call takes
    // over the floating tuple.
    glib::VariantPtr reply(g_dbus_connection_call_sync(bus_.get(), busName, objectPath,
                                                       "org.freedesktop.host.portal.Registry", "Register",
                                                       g_variant_new("(sa{sv})", applicationId.c_str(), &options),
                                                       nullptr, G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, nullptr));
    return reply != nullptr;
}

} // namespace platform::portal
