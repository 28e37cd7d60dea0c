/*
 * Answers D-Bus calls under a chosen bus name as a desktop portal would, with handlers that a test
 * scripts per interface and method. A message filter takes the calls on GDBus's worker thread and
 * queues them to the fake's own thread, where serve() records the call, finds its handler and
 * sends the reply and the signals. Handlers therefore run on that thread, while tests change
 * handlers and versions from theirs under a mutex. The static helpers build the usual portal
 * answer, a request handle followed by a Response signal on the same path.
 */
#include "tests/support/FakePortal.hpp"

#include "tests/support/GLibPump.hpp"

#include "platform/glib/BusConnection.hpp"
#include "platform/log/CallbackGuard.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

using platform::glib::VariantPtr;

namespace {

// Turns a unique bus name into one element of an object path, which may hold neither ':' nor '.':
// ":1.42" becomes "1_42".
std::string pathElement(std::string sender) {
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return sender;
}

// New variants are floating; sinking the reference makes it one that VariantPtr can own and
// release.
VariantPtr emptyTuple() { return VariantPtr(g_variant_ref_sink(g_variant_new_tuple(nullptr, 0))); }

} // namespace

VariantPtr FakePortal::Call::argument(std::size_t index) const {
    // A missing argument gives null rather than an error, so handlers can probe for it.
    if (!parameters || index >= g_variant_n_children(parameters.get())) return nullptr;
    return VariantPtr(g_variant_get_child_value(parameters.get(), index));
}

// Looks in the call's last argument, where portal methods carry their options dictionary. Null
// when there are no arguments, the last one is not an a{sv}, or the key is absent.
VariantPtr FakePortal::Call::option(const char* key) const {
    auto count = parameters ? g_variant_n_children(parameters.get()) : 0;
    if (count == 0) return nullptr;
    auto options = argument(count - 1);
    if (!g_variant_is_of_type(options.get(), G_VARIANT_TYPE_VARDICT)) return nullptr;
    return VariantPtr(g_variant_lookup_value(options.get(), key, nullptr));
}

// An absent option and one of another type both read as the empty string.
std::string FakePortal::Call::textOption(const char* key) const {
    auto value = option(key);
    return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)
               ? g_variant_get_string(value.get(), nullptr)
               : "";
}

// A client can work out this path before it calls, from its own bus name and the token it sends:
// sender ":1.42" with handle_token "t1" gives ".../request/1_42/t1". That lets it subscribe to the
// Response in advance.
std::string FakePortal::Call::requestPath() const {
    return "/org/freedesktop/portal/desktop/request/" + pathElement(sender) + "/" + textOption("handle_token");
}

std::string FakePortal::Call::sessionPath() const {
    return "/org/freedesktop/portal/desktop/session/" + pathElement(sender) + "/" + textOption("session_handle_token");
}

// The reply and the signal name the same request path, which is how a client matches them.
// `results` may be a floating variant, which the "@a{sv}" below consumes; null stands for no
// results.
FakePortal::Answer FakePortal::respond(const Call& call, std::uint32_t code, GVariant* results) {
    // The element type has to be spelled out because an empty array has no child to take it from.
    if (!results) results = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    Answer answer;
    answer.reply.reset(g_variant_ref_sink(g_variant_new("(o)", call.requestPath().c_str())));
    answer.signals.push_back(Signal{call.requestPath(), "org.freedesktop.portal.Request", "Response",
                                    VariantPtr(g_variant_ref_sink(g_variant_new("(u@a{sv})", code, results)))});
    return answer;
}

// Returns a floating variant, meant to be passed straight to respond(), which takes it over. The
// session path travels as a string, not as an object path.
GVariant* FakePortal::sessionResults(const Call& call) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "session_handle", g_variant_new_string(call.sessionPath().c_str()));
    return g_variant_builder_end(&builder);
}

platform::glib::ObjectPtr<GDBusConnection> FakePortal::clientConnection(const std::string& address) {
    return platform::glib::connectBus(address);
}

// The mutex guards `calls`, `handlers` and `versions`. The connection and both names are set in
// connect(), before the serving thread exists, and are read without the lock after that.
struct FakePortal::Impl {
    mutable std::mutex mutex;
    std::vector<Call> calls;
    std::map<std::string, Handler> handlers; // by "interface.method"
    std::map<std::string, std::uint32_t> versions;

    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    std::string uniqueName;
    std::string busName; // the well-known name owned
    guint filter = 0;
    std::thread thread;

    // The serving thread has to be joined by now, or not have been started. The connection is not
    // released here but in disconnect().
    ~Impl() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // The GDBus worker thread sees every message first: calls to the portal are taken here and
    // handed to the fake's own thread, where they are answered.
    static GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) noexcept {
        // A call that cannot be handed over is left to GDBus, which refuses it.
        return platform::log::guardCallback("fake portal filter", message,
                                            [&] { return static_cast<Impl*>(data)->take(message, incoming); });
    }

    // Returning the message passes it on to GDBus; returning null takes it out of GDBus's hands.
    GDBusMessage* take(GDBusMessage* message, gboolean incoming) {
        // Outgoing messages, replies and signals go through the filter too and must pass.
        // Otherwise the reply to connect()'s own RequestName call would be swallowed here.
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        const gchar* destination = g_dbus_message_get_destination(message);
        // A client may address the fake by its well-known name or by its unique one; anything
        // else, such as a message without a destination, is left alone.
        if (!destination || (destination != busName && destination != uniqueName)) return message;
        struct Delivery {
            Impl* self;
            GDBusMessage* message;
        };
        // The source carries the message to the other thread. Its destroy function, not its
        // callback, releases the message, so that happens even if the source is destroyed without
        // having run.
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer delivery) noexcept {
                auto* taken = static_cast<Delivery*>(delivery);
                platform::log::guardCallback("fake portal call", [&] { taken->self->serve(taken->message); });
                // One delivery serves one call, so the source must not run again.
                return G_SOURCE_REMOVE;
            },
            new Delivery{this, message},
            [](gpointer delivery) noexcept {
                auto* taken = static_cast<Delivery*>(delivery);
                g_object_unref(taken->message);
                delete taken;
            });
        g_source_attach(source, context);
        // The context holds its own reference from the attach, so the one from creation can go.
        g_source_unref(source);
        return nullptr; // the filter's reference went to the delivery
    }

    void serve(GDBusMessage* message) {
        Call call;
        // GLib gives null for an absent header field, from which a std::string must not be built.
        call.sender = g_dbus_message_get_sender(message) ? g_dbus_message_get_sender(message) : "";
        call.path = g_dbus_message_get_path(message) ? g_dbus_message_get_path(message) : "";
        call.interface = g_dbus_message_get_interface(message) ? g_dbus_message_get_interface(message) : "";
        call.method = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
        GVariant* body = g_dbus_message_get_body(message);
        // The body belongs to the message, so the call takes a reference of its own and can
        // outlive it in `calls`. A call without arguments has no body and gets an empty tuple.
        call.parameters.reset(body ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0)),
                              g_variant_unref);
        Handler handler;
        {
            std::lock_guard lock(mutex);
            // Recorded before the answer is sent, so a client that has its reply can count on
            // finding the call in calls().
            calls.push_back(call);
            auto found = handlers.find(call.interface + "." + call.method);
            // Copied here and run after the lock is released, so a handler may itself use on(),
            // calls() or setVersion() without deadlocking on the mutex.
            if (found != handlers.end()) handler = found->second;
        }
        Answer answer = handler ? handler(call) : unscripted(call);
        // A Response may reach the client before the method's reply or after it; the handler picks
        // the order so tests can cover both.
        if (answer.signalsFirst) send(call.sender, answer.signals);
        GDBusMessage* reply =
            answer.error.empty()
                ? g_dbus_message_new_method_reply(message)
                : g_dbus_message_new_method_error_literal(message, answer.error.c_str(), "scripted failure");
        // An error reply already carries its text as the body. A successful answer without a reply
        // value gets an empty tuple.
        if (answer.error.empty())
            g_dbus_message_set_body(reply, answer.reply ? answer.reply.get() : emptyTuple().get());
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        if (!answer.signalsFirst) send(call.sender, answer.signals);
    }

    // Defaults for calls without a handler: closing a request or session succeeds, reading a
    // "version" set with setVersion() gives that number, and the rest gets a D-Bus error.
    Answer unscripted(const Call& call) const {
        Answer answer;
        if (call.method == "Close" &&
            (call.interface == "org.freedesktop.portal.Request" || call.interface == "org.freedesktop.portal.Session"))
            return answer;
        if (call.interface == "org.freedesktop.DBus.Properties" && call.method == "Get") {
            const gchar* interface = nullptr;
            const gchar* property = nullptr;
            // The "&s" formats lend pointers into the call's parameters, so there is nothing to
            // free. The arguments must be exactly two strings.
            g_variant_get(call.parameters.get(), "(&s&s)", &interface, &property);
            std::lock_guard lock(mutex);
            auto found = versions.find(interface);
            if (found != versions.end() && std::string_view(property) == "version") {
                // Properties.Get returns its value boxed in a variant, hence the "(v)" around the
                // number.
                answer.reply.reset(g_variant_ref_sink(g_variant_new("(v)", g_variant_new_uint32(found->second))));
                return answer;
            }
            answer.error = "org.freedesktop.DBus.Error.InvalidArgs";
            return answer;
        }
        answer.error = "org.freedesktop.DBus.Error.UnknownMethod";
        return answer;
    }

    // Naming the destination sends the signals to that one client instead of broadcasting them.
    // The parameters are not floating, so emitting leaves the reference held by the Signal intact.
    void send(const std::string& destination, const std::vector<Signal>& signals) const {
        for (const auto& signal : signals)
            g_dbus_connection_emit_signal(connection, destination.c_str(), signal.path.c_str(),
                                          signal.interface.c_str(), signal.member.c_str(), signal.parameters.get(),
                                          nullptr);
    }

    // Runs on the constructing thread. The blocking calls work before the fake's loop is running
    // because GDBus handles replies on its worker thread. A failure throws midway and leaves the
    // undoing to disconnect().
    void connect(const std::string& address, const std::string& name) {
        busName = name;
        GError* error = nullptr;
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
        if (!connection) fail("cannot join the bus", error);
        uniqueName = g_dbus_connection_get_unique_name(connection);
        // Added after both names are set, since the filter reads them on another thread, and
        // before the name is requested, so that a call to it cannot arrive ahead of the filter.
        filter = g_dbus_connection_add_filter(connection, onMessage, this, nullptr);
        GVariant* owned =
            g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!owned) fail("cannot own the portal's name", error);
        guint32 answer = 0;
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
        // By the D-Bus specification 1 means the name is now owned. The 4 sent above asks the bus
        // not to queue the request, so a taken name is reported at once.
        if (answer != 1) fail("the portal's name is taken", nullptr);
    }

    [[noreturn]] static void fail(const std::string& what, GError* error) {
        // The message is copied before the error that holds it is freed.
        std::string why = error ? error->message : "";
        if (error) g_error_free(error);
        throw std::runtime_error("fake portal: " + what + (why.empty() ? "" : ": " + why));
    }

    // Can follow connect() at whatever step that stopped: without a connection it does nothing,
    // and a zero `filter` means that none was added.
    void disconnect() {
        if (!connection) return;
        if (filter) g_dbus_connection_remove_filter(connection, filter);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        connection = nullptr;
    }
};

FakePortal::FakePortal(const std::string& busAddress, const std::string& busName) : impl_(std::make_unique<Impl>()) {
    try {
        impl_->connect(busAddress, busName);
    } catch (...) {
        // The thread has not been started yet, so there is nothing to quit or join.
        impl_->disconnect();
        throw;
    }
    // No handshake is needed, because the name is already owned. Calls that arrive before the loop
    // runs wait as sources in the context.
    impl_->thread = std::thread([impl = impl_.get()] {
        g_main_context_push_thread_default(impl->context);
        g_main_loop_run(impl->loop);
        g_main_context_pop_thread_default(impl->context);
    });
}

FakePortal::~FakePortal() {
    // The connection goes last, since serve() may still be sending on it until the thread has been
    // joined.
    quitFromAnotherThread(impl_->context, impl_->loop);
    impl_->thread.join();
    impl_->disconnect();
}

void FakePortal::on(const std::string& interface, const std::string& method, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Scripting the same method again replaces its handler, for calls served from then on. A
    // handler also takes precedence over the defaults in unscripted().
    impl_->handlers[interface + "." + method] = std::move(handler);
}

void FakePortal::makeSessions(const std::string& interface) {
    // Code 0 is the portal's success response, and the session path comes from the token in the
    // client's own call.
    on(interface, "CreateSession", [](const Call& call) { return respond(call, 0, sessionResults(call)); });
}

void FakePortal::setVersion(const std::string& interface, std::uint32_t version) {
    std::lock_guard lock(impl_->mutex);
    impl_->versions[interface] = version;
}

// Sends from the caller's thread, without waiting for a call. `signal.parameters` must not be
// null; the copy takes its own reference to it, so the caller's Signal stays usable.
void FakePortal::emit(const std::string& destination, const Signal& signal) {
    std::vector<Signal> one;
    one.push_back(
        Signal{signal.path, signal.interface, signal.member, VariantPtr(g_variant_ref(signal.parameters.get()))});
    impl_->send(destination, one);
}

std::vector<FakePortal::Call> FakePortal::calls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}

std::vector<FakePortal::Call> FakePortal::callsOf(const std::string& interface, const std::string& method) const {
    std::vector<Call> matching;
    // Works on the copy that calls() made under the lock, and keeps the order in which the calls
    // were served.
    for (auto& call : calls())
        if (call.interface == interface && call.method == method) matching.push_back(call);
    return matching;
}

} // namespace testsupport
