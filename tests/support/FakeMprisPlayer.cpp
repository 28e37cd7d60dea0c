/*
 * Puts a scripted media player on a D-Bus bus, served by a thread that runs its own GLib main
 * loop. The constructor starts the thread and waits on a promise until the bus name is owned or
 * the setup has failed. From then on calls and property reads are answered on that thread, from
 * state that the setters change under the same mutex. The destructor stops the loop and joins the
 * thread before it frees what the thread was using.
 */
#include "tests/support/FakeMprisPlayer.hpp"

#include "tests/support/GLibPump.hpp"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// GDBus checks incoming calls against this description and refuses what is not in it, so onCall()
// sees just Play and Pause, and onGet() just these two properties. A new method or property has to
// be added here as well as in the handlers.
constexpr const char* introspection = R"(<node>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Play"/>
    <method name="Pause"/>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
  </interface>
</node>)";

} // namespace

// The mutex guards `calls`, `refusing` and `options.status`, which change while the thread serves.
// The suffix and `hasTrack` stay as they were at construction.
struct FakeMprisPlayer::Impl {
    Options options;
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    bool refusing = false;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string name = method;
        std::lock_guard lock(self->mutex);
        // Recorded before the refusal check, so calls() also lists refused calls.
        self->calls.push_back(name);
        if (self->refusing) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported", "no");
            return;
        }
        // No change signal is sent; a client sees the new status when it next reads the property.
        self->options.status = name == "Play" ? "Playing" : "Paused";
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                           gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::lock_guard lock(self->mutex);
        if (std::string_view(property) == "PlaybackStatus") return g_variant_new_string(self->options.status.c_str());
        // Reached for "Metadata". Without a track the answer is an empty dictionary, not an error.
        GVariantBuilder metadata;
        g_variant_builder_init(&metadata, G_VARIANT_TYPE_VARDICT);
        if (self->options.hasTrack) {
            g_variant_builder_add(&metadata, "{sv}", "mpris:trackid", g_variant_new_object_path("/org/fake/track/1"));
            g_variant_builder_add(&metadata, "{sv}", "xesam:title", g_variant_new_string("Track"));
        }
        return g_variant_builder_end(&metadata);
    }

    // Runs on the player's thread: joins the bus, exports the player, owns the name, serves.
    void serve(const std::string& address, std::promise<void>& ready) {
        // GDBus runs an object's handlers in the context that was the thread's default at
        // registration. This must come first, or calls would go to the global context, which this
        // thread does not run.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* connection =
            g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
        // From here on a step runs if the one before it succeeded, so `error` is set at most once
        // and the cleanup can test each result.
        GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(introspection, &error) : nullptr;
        static const GDBusInterfaceVTable vtable{onCall, onGet, nullptr, {}};
        guint registration =
            node ? g_dbus_connection_register_object(connection, "/org/mpris/MediaPlayer2", node->interfaces[0],
                                                     &vtable, this, nullptr, &error)
                 : 0;
        // The object is registered before the name is requested, so a client that sees the name
        // finds the player behind it. In the D-Bus specification flag 4 means not to queue for a
        // taken name, and reply 1 means the caller now owns it.
        GVariant* owned = registration
                              ? g_dbus_connection_call_sync(
                                    connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", busNameOf(options).c_str(), 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                              : nullptr;
        guint32 answer = 0;
        if (owned) {
            g_variant_get(owned, "(u)", &answer);
            g_variant_unref(owned);
        }
        if (answer == 1) {
            // Frees the waiting constructor, whose local variable `ready` refers to; it must not
            // be touched after this. It comes before the loop because g_main_loop_run() blocks
            // until the destructor quits it.
            ready.set_value();
            g_main_loop_run(loop);
        } else {
            // Without a GError the bus did reply, but with something other than ownership.
            std::string why = error ? error->message : "the name is taken";
            ready.set_exception(std::make_exception_ptr(std::runtime_error("fake player: " + why)));
        }
        // Both paths end here, after the loop has quit or after a failed setup, and undo the steps
        // that were reached.
        if (error) g_error_free(error);
        if (registration) g_dbus_connection_unregister_object(connection, registration);
        if (node) g_dbus_node_info_unref(node);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_context_pop_thread_default(context);
    }

    static std::string busNameOf(const Options& options) { return "org.mpris.MediaPlayer2." + options.suffix; }
};

FakeMprisPlayer::FakeMprisPlayer(const std::string& busAddress, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    impl_->thread = std::thread([this, busAddress, &ready] { impl_->serve(busAddress, ready); });
    try {
        // Rethrows the exception that serve() stored.
        started.get();
    } catch (...) {
        // The destructor does not run when a constructor throws, so its work is done here. On
        // failure serve() returns by itself, so there is no loop to quit, but destroying an
        // unjoined std::thread would end the process.
        impl_->thread.join();
        g_main_loop_unref(impl_->loop);
        g_main_context_unref(impl_->context);
        throw;
    }
}

FakeMprisPlayer::~FakeMprisPlayer() {
    // Quit, join, then free: the thread uses the loop and the context until it has returned.
    quitFromAnotherThread(impl_->context, impl_->loop);
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

// Needs no lock, since the suffix does not change after construction.
std::string FakeMprisPlayer::busName() const { return Impl::busNameOf(impl_->options); }

void FakeMprisPlayer::setStatus(const std::string& status) {
    std::lock_guard lock(impl_->mutex);
    // The text is reported as given, until the next setter call or an accepted Play or Pause
    // overwrites it.
    impl_->options.status = status;
}

void FakeMprisPlayer::setRefusing(bool refusing) {
    std::lock_guard lock(impl_->mutex);
    impl_->refusing = refusing;
}

std::vector<std::string> FakeMprisPlayer::calls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}

} // namespace testsupport
