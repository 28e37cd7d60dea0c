/*
 * Claims a name on the bus and answers the commands called on it. The constructor connects,
 * registers the object and then requests the name; a failure before that request returns early and
 * leaves the claim `unavailable`. Calls arrive in onCommandCall, which looks up the command, runs
 * the handler set by serve() and replies through Answer. State holds the connection, registration
 * and claim, and undoes them when it is destroyed.
 */
#include "platform/ui/SessionBusCommandService.hpp"

#include "platform/glib/BusConnection.hpp"
#include "platform/glib/GLibHandles.hpp"
#include "platform/log/CallbackGuard.hpp"

#include <gio/gio.h>

#include <utility>

namespace platform::ui {

namespace {

constexpr guint32 doNotQueue = 4;   // RequestName: fail at once while another process holds the name
constexpr guint32 primaryOwner = 1; // RequestName's answers
constexpr guint32 alreadyOwner = 4;
constexpr int releaseTimeoutMs = 1000; // ms a ReleaseName at the end may take

// Calls a method of the bus itself, waiting at most `timeoutMs`; null on failure.
glib::VariantPtr callBus(GDBusConnection* bus, const char* method, GVariant* arguments, const char* replyType,
                         int timeoutMs) {
    // The call consumes the floating `arguments`, so callers don't free them. A reply of another
    // type than `replyType` counts as a failure and gives null too.
    return glib::VariantPtr(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, arguments,
        G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, nullptr));
}

} // namespace

struct SessionBusCommandService::State {
    std::string identifier;
    Handler handler;
    glib::ObjectPtr<GDBusConnection> bus;
    guint registration = 0;
    Claim claim = Claim::unavailable;

    ~State() {
        // The reverse of the constructor's order: the name goes first, so nobody finds it with the
        // commands already gone. An owned claim implies a connection, hence no check of `bus`
        // here.
        if (claim == Claim::owned)
            callBus(bus.get(), "ReleaseName", g_variant_new("(s)", identifier.c_str()), "(u)", releaseTimeoutMs);
        if (bus && registration) g_dbus_connection_unregister_object(bus.get(), registration);
    }
};

namespace {

using ServiceState = SessionBusCommandService::State;

// Built from the same list that remoteCommandFromMethod() searches, so a command added there is
// both announced and understood. Toggle becomes "<method name='Toggle'/>"; as no arguments are
// declared, GDBus itself turns down a call that brings some.
std::string commandsIntrospection(const std::string& interface) {
    std::string methods;
    for (auto command : allRemoteCommands)
        methods += "<method name='" + std::string(methodName(command)) + "'/>";
    return "<node><interface name='" + interface + "'>" + methods + "</interface></node>";
}

// Answers a call exactly once: with what it is given, else (a handler that threw) with a failure.
class Answer {
public:
    explicit Answer(GDBusMethodInvocation* invocation) : invocation_(invocation) {}
    ~Answer() {
        if (invocation_) fail("org.freedesktop.DBus.Error.Failed", "the command failed");
    }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    void done() { g_dbus_method_invocation_return_value(take(), nullptr); }
    void fail(const std::string& error, const std::string& message) {
        g_dbus_method_invocation_return_dbus_error(take(), error.c_str(), message.c_str());
    }

private:
    // Empties the member as it hands the invocation over, because the GIO return functions consume
    // it. The destructor then finds null and doesn't answer a second time.
    GDBusMethodInvocation* take() { return std::exchange(invocation_, nullptr); }
    GDBusMethodInvocation* invocation_;
};

void onCommandCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer data) noexcept {
    log::guardCallback("D-Bus command handler", [&] {
        // Made before anything that can throw, so that unwinding still sends the caller a reply
        // instead of leaving it to wait for its timeout.
        Answer answer(invocation);
        auto command = remoteCommandFromMethod(method);
        auto& state = *static_cast<ServiceState*>(data);
        // Copies: the handler may end the service.
        auto handler = state.handler;
        // Built before the handler runs, because `state` may be gone afterwards; the branches that
        // follow the handler use locals alone.
        auto refused = SessionBusCommandService::refusedError(state.identifier);
        if (!command) {
            answer.fail("org.freedesktop.DBus.Error.UnknownMethod", "no such command");
        } else if (!handler) {
            // The name is claimed in the constructor, but the handler may come later through
            // serve(). A call in between lands here.
            answer.fail("org.freedesktop.DBus.Error.Failed", "still starting");
        } else if (auto refusal = handler(*command)) {
            answer.fail(refused, *refusal);
        } else {
            answer.done();
        }
    });
}

// No property getter or setter, as the introspection data declares no properties.
const GDBusInterfaceVTable commandsVtable{onCommandCall, nullptr, nullptr, {}};

SessionBusCommandService::Claim requestName(GDBusConnection* bus, const std::string& name, int timeoutMs) {
    using Claim = SessionBusCommandService::Claim;
    auto reply = callBus(bus, "RequestName", g_variant_new("(su)", name.c_str(), doNotQueue), "(u)", timeoutMs);
    if (!reply) return Claim::unavailable;
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    // With doNotQueue the request never waits in line: 1 or 4 means this connection has the name,
    // while 3, the answer when another holds it, gives heldByAnother.
    return answer == primaryOwner || answer == alreadyOwner ? Claim::owned : Claim::heldByAnother;
}

} // namespace

SessionBusCommandService::SessionBusCommandService(const Options& options) : state_(std::make_shared<State>()) {
    state_->identifier = options.identifier;
    if (!g_dbus_is_name(options.identifier.c_str())) return;
    state_->bus = glib::connectBus(options.address);
    if (!state_->bus) return;
    auto interface = interfaceName(options.identifier);
    GError* failure = nullptr;
    // The registration keeps its own reference to the interface description, so the node may be
    // freed when the constructor ends.
    std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> node(
        g_dbus_node_info_new_for_xml(commandsIntrospection(interface).c_str(), &failure), g_dbus_node_info_unref);
    glib::ErrorPtr parseFailure(failure);
    if (!node) return;
    failure = nullptr;
    // The object comes first, so that a caller who finds the name finds the commands too.
    state_->registration =
        g_dbus_connection_register_object(state_->bus.get(), objectPath(options.identifier).c_str(),
                                          node->interfaces[0], &commandsVtable, state_.get(), nullptr, &failure);
    glib::ErrorPtr registerFailure(failure);
    if (!state_->registration) return;
    state_->claim = requestName(state_->bus.get(), options.identifier, options.timeoutMs);
}

// The claim is made before the handler is set, yet no command is missed: calls are dispatched by
// the main loop, which can't run until this constructor has returned.
SessionBusCommandService::SessionBusCommandService(const Options& options, Handler handler)
    : SessionBusCommandService(options) {
    serve(std::move(handler));
}

SessionBusCommandService::~SessionBusCommandService() = default;

SessionBusCommandService::Claim SessionBusCommandService::claim() const { return state_->claim; }

void SessionBusCommandService::serve(Handler handler) { state_->handler = std::move(handler); }

// Dots become slashes, and hyphens, which a bus name may hold but an object path may not, become
// underscores: "com.example.my-app" gives "/com/example/my_app".
std::string SessionBusCommandService::objectPath(const std::string& identifier) {
    std::string path = "/" + identifier;
    for (auto& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

} // namespace platform::ui
