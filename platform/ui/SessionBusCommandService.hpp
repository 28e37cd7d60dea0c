#pragma once

#include "platform/ui/RemoteCommand.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::ui {

// The running instance's end of the program's commands: takes the application's identifier as
// its name on the session bus (the user's own bus: nothing is reachable from elsewhere) and
// answers the methods Toggle, Start, Stop and Activate (no arguments, an empty reply) of the
// interface `identifier` + ".Commands" at the object path the identifier spells with slashes
// (com.example.App: /com/example/App). The name is asked for at construction and the bus's
// answer awaited, so that of two starts exactly one holds it and the other can hand its own
// command over instead of running beside it. The handler runs on the main (GLib) thread; the
// caller's reply waits for it and carries a refusal as the error `refusedError()` with its
// reason. Before serve() every call is answered with an error. Main (GLib) thread only.
class SessionBusCommandService {
public:
    // Absent: the command was carried out; else why not, in one line for the caller to show.
    using Handler = std::function<std::optional<std::string>(RemoteCommand)>;
    enum class Claim {
        owned,         // this instance holds the name and serves the commands
        heldByAnother, // another process holds it: this one serves nothing
        unavailable,   // no bus, or the bus did not give an answer: nothing is served
    };
    struct Options {
        std::string identifier;
        std::optional<std::string> address = {}; // the bus; absent: the session bus
        int timeoutMs = 5000;                    // ms to wait for the bus's answer to the claim
    };

    explicit SessionBusCommandService(const Options& options);
    // As above, serving `handler` at once.
    SessionBusCommandService(const Options& options, Handler handler);
    ~SessionBusCommandService();
    SessionBusCommandService(const SessionBusCommandService&) = delete;
    SessionBusCommandService& operator=(const SessionBusCommandService&) = delete;

    Claim claim() const;
    bool ownsName() const { return claim() == Claim::owned; }
    // From now on the commands go to `handler`.
    void serve(Handler handler);

    // The object path, interface and refusal error both ends use.
    static std::string objectPath(const std::string& identifier);
    static std::string interfaceName(const std::string& identifier) { return identifier + ".Commands"; }
    static std::string refusedError(const std::string& identifier) { return interfaceName(identifier) + ".Refused"; }

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace platform::ui
