#pragma once

#include <optional>
#include <string_view>

namespace platform::ui {

// What a second start of the program asks of the running instance: a dictation's toggle,
// start or stop, as the global trigger would give it, or, started without a command, only to
// know that it was started again.
enum class RemoteCommand { toggle, start, stop, activate };

inline constexpr RemoteCommand allRemoteCommands[] = {RemoteCommand::toggle, RemoteCommand::start, RemoteCommand::stop,
                                                      RemoteCommand::activate};

// The command's method name on the session bus.
constexpr std::string_view methodName(RemoteCommand command) {
    switch (command) {
    case RemoteCommand::toggle: return "Toggle";
    case RemoteCommand::start: return "Start";
    case RemoteCommand::stop: return "Stop";
    case RemoteCommand::activate: return "Activate";
    }
    return "Toggle";
}

constexpr std::optional<RemoteCommand> remoteCommandFromMethod(std::string_view method) {
    for (auto command : allRemoteCommands) {
        if (methodName(command) == method) return command;
    }
    return std::nullopt;
}

} // namespace platform::ui
