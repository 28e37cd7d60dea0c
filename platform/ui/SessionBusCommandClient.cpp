/*
 * Sends one command as a blocking D-Bus call and sorts what comes back into an Outcome. The name,
 * path and interface come from SessionBusCommandService's helpers, so both ends agree on them. A
 * null reply is told apart by its error: first the service's own refusal, then a missing owner,
 * and the rest counts as failed.
 */
#include "platform/ui/SessionBusCommandClient.hpp"

#include "platform/glib/BusConnection.hpp"
#include "platform/glib/GLibHandles.hpp"
#include "platform/ui/SessionBusCommandService.hpp"

#include <gio/gio.h>

namespace platform::ui {
namespace {

using Result = SessionBusCommandClient::Result;
using Outcome = SessionBusCommandClient::Outcome;

// Takes over `failure`; its message is copied into the result before `owned` frees it.
Result commandFailedWith(Outcome outcome, GError* failure) {
    glib::ErrorPtr owned(failure);
    return {outcome, failure ? failure->message : ""};
}

} // namespace

Result SessionBusCommandClient::send(const Options& options, RemoteCommand command) {
    if (!g_dbus_is_name(options.identifier.c_str())) return {Outcome::failed, "not a bus name: " + options.identifier};
    GError* failure = nullptr;
    auto bus = glib::connectBus(options.address, &failure);
    if (!bus) return commandFailedWith(Outcome::noBus, failure);
    std::string method(methodName(command));
    glib::VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), options.identifier.c_str(), SessionBusCommandService::objectPath(options.identifier).c_str(),
        SessionBusCommandService::interfaceName(options.identifier).c_str(), method.c_str(), nullptr,
        G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START, options.timeoutMs, nullptr, &failure));
    if (reply) return {Outcome::delivered, ""};
    glib::MemoryPtr<gchar> remote(failure ? g_dbus_error_get_remote_error(failure) : nullptr);
    if (remote && SessionBusCommandService::refusedError(options.identifier) == remote.get()) {
        // Cuts the prefix GIO puts before the message, leaving the handler's reason. This has to
        // follow the comparison above, because GIO may read the remote error's name from that
        // prefix.
        g_dbus_error_strip_remote_error(failure);
        return commandFailedWith(Outcome::refused, failure);
    }
    bool absent = g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    return commandFailedWith(absent ? Outcome::notRunning : Outcome::failed, failure);
}

} // namespace platform::ui
