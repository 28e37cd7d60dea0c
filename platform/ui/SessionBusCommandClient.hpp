#pragma once

#include "platform/ui/RemoteCommand.hpp"

#include <optional>
#include <string>

namespace platform::ui {

// The calling end of the program's dictation commands: sends one to the instance that owns
// the application's identifier on the session bus (see SessionBusCommandService) and waits
// for its answer. Never starts anything on demand. Any thread.
class SessionBusCommandClient {
public:
    enum class Outcome {
        delivered,  // the running instance took the command
        notRunning, // nobody owns the identifier on the bus
        noBus,      // no session bus could be reached
        refused,    // the instance did not carry the command out; `detail` says why
        failed,     // the instance answered with an error or not in time
    };
    struct Result {
        Outcome outcome;
        std::string detail; // when not delivered: the refusal's reason, or the bus's message
    };

    struct Options {
        std::string identifier;
        std::optional<std::string> address = {}; // the bus; absent: the session bus
        int timeoutMs = 5000;                    // ms to wait for the answer
    };

    static Result send(const Options& options, RemoteCommand command);
};

} // namespace platform::ui
