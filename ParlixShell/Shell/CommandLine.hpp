#pragma once

#include "ParlixShell/Dictation/CommandRefusal.hpp"
#include "platform/ui/RemoteCommand.hpp"

#include <string>
#include <vector>

namespace parlix {

// What the program is asked on its command line: to run (no arguments; while an instance runs,
// that instance is told of the start instead), to hand a dictation command to the instance
// already running (--toggle, --start, --stop: what a desktop shortcut runs where the trigger
// cannot listen), or to show its usage (--help). Anything else, or more than one argument, is
// a misuse. Plain value.
struct CommandLine {
    enum class Action { run, send, help, misuse };

    Action action = Action::run;
    platform::ui::RemoteCommand command = platform::ui::RemoteCommand::toggle; // when send
    std::string misused = {};                                                  // when misuse: what was not understood

    // `arguments` without the program's own name.
    static CommandLine parse(const std::vector<std::string>& arguments);
    // The usage text, for `program` as it was started.
    static std::string usage(const std::string& program);
    // The option that sends `command` ("--toggle"); empty for a plain start's.
    static std::string option(platform::ui::RemoteCommand command);
    // What a command the running instance refused prints: why it did nothing, one line.
    static std::string refusal(CommandRefusal refusal);

    bool operator==(const CommandLine&) const = default;
};

} // namespace parlix
