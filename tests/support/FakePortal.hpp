#pragma once

#include "platform/glib/GLibHandles.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A desktop portal service on a test's private bus: it owns "org.freedesktop.portal.Desktop",
// takes every method call addressed to it (any object, any interface), records it, and answers
// as the test scripted. It serves on a thread of its own; on(), emit(), setVersion() and
// calls() are safe from any thread. Handlers run on the fake's thread.
//
// A signal sent before the client has any subscription to the portal made a round trip ago
// may be dropped by GDBus on the client's side (it learns the portal's owner first): send
// after a call of the client's has been answered.
//
// Unscripted calls: Request.Close and Session.Close succeed and are recorded; Properties.Get
// of "version" answers the versions set; anything else fails with UnknownMethod.
class FakePortal {
public:
    // One method call as it arrived.
    struct Call {
        std::string sender; // the caller's unique name
        std::string path;
        std::string interface;
        std::string method;
        std::shared_ptr<GVariant> parameters; // the whole argument tuple

        // Argument `index` (a new reference), null past the end.
        platform::glib::VariantPtr argument(std::size_t index) const;
        // The entry `key` of the options dictionary, the last argument; null when absent.
        platform::glib::VariantPtr option(const char* key) const;
        // A string option's text; empty when absent.
        std::string textOption(const char* key) const;
        // The paths the portal derives from the caller and its "handle_token" and
        // "session_handle_token".
        std::string requestPath() const;
        std::string sessionPath() const;
    };

    // A signal the portal sends to the caller.
    struct Signal {
        std::string path;
        std::string interface;
        std::string member;
        platform::glib::VariantPtr parameters; // a tuple
    };

    // What the fake does with a call: the reply (a tuple; null for none), or a D-Bus error
    // name that fails it; then the signals, to the caller. `signalsFirst` sends the signals
    // before the reply, as a quick portal may.
    struct Answer {
        platform::glib::VariantPtr reply;
        std::string error;
        std::vector<Signal> signals;
        bool signalsFirst = false;
    };
    using Handler = std::function<Answer(const Call&)>;

    // Owns `busName`: the portal's, or that of another desktop service scripted the same way.
    // Throws std::runtime_error when it cannot join the bus or own the name.
    explicit FakePortal(const std::string& busAddress, const std::string& busName = "org.freedesktop.portal.Desktop");
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // Scripts `interface`.`method` (replacing an earlier script of it).
    void on(const std::string& interface, const std::string& method, Handler handler);
    // Scripts `interface`.CreateSession to make the session each call asks for.
    void makeSessions(const std::string& interface);
    // The "version" property of `interface`; unset interfaces are unknown to the fake.
    void setVersion(const std::string& interface, std::uint32_t version);
    // Sends `signal` now to `destination` (a unique name).
    void emit(const std::string& destination, const Signal& signal);
    std::vector<Call> calls() const;
    // The calls of one method, in order.
    std::vector<Call> callsOf(const std::string& interface, const std::string& method) const;

    // The answer of a method that goes through a request: its path as the reply, then its
    // Response with `code` and `results` (an a{sv}, floating or null for none).
    static Answer respond(const Call& call, std::uint32_t code, GVariant* results = nullptr);
    // The "session_handle" results of a CreateSession that made the session the call asked for.
    static GVariant* sessionResults(const Call& call);
    // A client's own connection to the bus at `address` (null when it cannot be made).
    static platform::glib::ObjectPtr<GDBusConnection> clientConnection(const std::string& address);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace testsupport
