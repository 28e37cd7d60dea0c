#pragma once

#include "platform/ui/RemoteCommand.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::ui {

// The running instance's end of the program's dictation commands: takes the application's
// identifier as its name on the session bus (the user's own bus: nothing is reachable from
// elsewhere) and answers the methods Toggle, Start and Stop (no arguments, an empty reply) of
// the interface `identifier` + ".Commands" at the object path the identifier spells with
// slashes (com.example.App: /com/example/App). The handler runs on the main (GLib) thread once
// the caller has its reply. When another process holds the name, this one answers nothing.
// Without a bus nothing is served. Main (GLib) thread only.
class SessionBusCommandService {
public:
    using Handler = std::function<void(RemoteCommand)>;
    struct Options {
        std::string identifier;
        std::optional<std::string> address = {}; // the bus; absent: the session bus
    };

    SessionBusCommandService(const Options& options, Handler handler);
    ~SessionBusCommandService();
    SessionBusCommandService(const SessionBusCommandService&) = delete;
    SessionBusCommandService& operator=(const SessionBusCommandService&) = delete;

    // Whether the bus has given this instance the name (it comes a moment after creation).
    bool ownsName() const;

    // The object path and interface both ends use.
    static std::string objectPath(const std::string& identifier);
    static std::string interfaceName(const std::string& identifier) { return identifier + ".Commands"; }

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace platform::ui
