/*
 * Brings up an accessibility bus on a session bus of its own and points DBUS_SESSION_BUS_ADDRESS
 * at that session bus for the object's lifetime. The constructor saves the old address, starts the
 * launcher and polls until its name has an owner, so a constructed object is ready for use. The
 * destructor takes things down in order and puts the environment back. The variable is
 * process-wide, so lifetimes of several such objects must nest.
 */
#include "tests/support/AccessibilityBus.hpp"

#include <chrono>
#include <cstdlib>
#include <gio/gio.h>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

constexpr double startSeconds = 20; // a bound for a loaded machine, not a goal
constexpr double endSeconds = 5;    // s the launcher has to end by itself

// Whether the launcher owns its name on the session bus at `address` (it does once the
// accessibility bus runs).
bool launcherReady(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    // A failed connection counts as "not ready yet", so the constructor's loop simply tries again.
    if (!connection) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.a11y.Bus"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    // Stays FALSE when the call fails or exceeds its 2000 ms limit and there is no reply to read.
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(connection);
    return owned;
}

} // namespace

AccessibilityBus::AccessibilityBus() {
    // Copied before setenv replaces the value; an empty previousAddress_ records that the variable
    // was not set at all.
    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousAddress_ = previous;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_->address().c_str(), 1);
    launcher_ = std::make_unique<TestProgram>(launcher, std::vector<std::string>{"--launch-immediately", "--a11y=1"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(startSeconds);
    while (!launcherReady(session_->address())) {
        // A launcher that has already exited ends the wait at once instead of using up the full 20
        // seconds.
        if (launcher_->waitForExit(0) || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the accessibility bus did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

AccessibilityBus::~AccessibilityBus() {
    // The session bus goes first, then the launcher gets up to endSeconds to exit before its
    // object is destroyed.
    session_.reset();
    launcher_->waitForExit(endSeconds);
    launcher_.reset();
    if (previousAddress_)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace testsupport
