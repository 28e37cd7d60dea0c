/*
 * Turns the program's arguments into one action and supplies the texts printed around it. parse()
 * compares against the spellings option() returns, so each command option is spelled in one place
 * for both directions. usage() writes the same options out by hand and must be kept in step with
 * them.
 */
#include "ParlixShell/Shell/CommandLine.hpp"

namespace parlix {

using platform::ui::RemoteCommand;

namespace {

// The commands an option sends.
constexpr RemoteCommand optionCommands[] = {RemoteCommand::toggle, RemoteCommand::start, RemoteCommand::stop};

} // namespace

std::string CommandLine::option(RemoteCommand command) {
    switch (command) {
    case RemoteCommand::toggle: return "--toggle";
    case RemoteCommand::start: return "--start";
    case RemoteCommand::stop: return "--stop";
    // parse() never compares with this empty text, since activate is not in optionCommands; an
    // empty argument therefore ends as a misuse.
    case RemoteCommand::activate: return "";
    }
    return "--toggle";
}

std::string CommandLine::refusal(CommandRefusal refusal) {
    switch (refusal) {
    case CommandRefusal::recording: return "a dictation is already being recorded";
    case CommandRefusal::notRecording: return "nothing is being recorded";
    case CommandRefusal::opening: return "the microphone is still opening; try again in a moment";
    case CommandRefusal::recognising:
        return "the last dictation is still being recognised; nothing was started or stopped";
    }
    // Reached only by a value that has no case above.
    return "refused";
}

CommandLine CommandLine::parse(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return {};
    // The count is checked before the content, so "--help --start" is a misuse that names
    // "--start", the second argument.
    if (arguments.size() > 1) return {.action = Action::misuse, .misused = arguments[1]};
    const auto& argument = arguments[0];
    if (argument == "--help" || argument == "-h") return {.action = Action::help};
    for (auto command : optionCommands) {
        if (argument == option(command)) return {.action = Action::send, .command = command};
    }
    return {.action = Action::misuse, .misused = argument};
}

std::string CommandLine::usage(const std::string& program) {
    return "usage: " + program +
           " [--toggle | --start | --stop]\n"
           "  without options   run the application\n"
           "  --toggle          start a dictation in the running application, or end the one it records\n"
           "  --start           start a dictation in the running application\n"
           "  --stop            end the dictation the running application records\n"
           "Bind one of these to a keyboard shortcut in the desktop's settings where the application's\n"
           "own trigger cannot listen.\n";
}

} // namespace parlix
