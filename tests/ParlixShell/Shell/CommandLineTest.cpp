/*
 * Runs argument lists through CommandLine::parse and compares the whole result: action, command
 * and misused argument together. An empty list gives the default CommandLine, and an option counts
 * only when spelled exactly.
 */
#include "ParlixShell/Shell/CommandLine.hpp"

#include <gtest/gtest.h>

using namespace parlix;
using platform::ui::RemoteCommand;
using Action = CommandLine::Action;

TEST(CommandLineTest, OptionsChooseTheActionAndAnythingElseIsAMisuse) {
    struct Row {
        std::vector<std::string> arguments;
        CommandLine expected;
    };
    // With two arguments the second is the misuse even though the first is valid. An empty
    // argument is a misuse as well, unlike an empty list.
    const Row rows[] = {
        {{}, {}},
        {{"--toggle"}, {.action = Action::send, .command = RemoteCommand::toggle}},
        {{"--start"}, {.action = Action::send, .command = RemoteCommand::start}},
        {{"--stop"}, {.action = Action::send, .command = RemoteCommand::stop}},
        {{"--help"}, {.action = Action::help}},
        {{"-h"}, {.action = Action::help}},
        {{"--Toggle"}, {.action = Action::misuse, .misused = "--Toggle"}},
        {{"toggle"}, {.action = Action::misuse, .misused = "toggle"}},
        {{""}, {.action = Action::misuse, .misused = ""}},
        {{"--start", "--stop"}, {.action = Action::misuse, .misused = "--stop"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments.empty() ? "(none)" : row.arguments[0]);
        EXPECT_EQ(CommandLine::parse(row.arguments), row.expected);
    }
    // Keeps three places in step: the text from option() must parse back to its command and appear
    // in the usage.
    for (auto command : {RemoteCommand::toggle, RemoteCommand::start, RemoteCommand::stop}) {
        EXPECT_EQ(CommandLine::parse({CommandLine::option(command)}).command, command) << "option() round trip";
        EXPECT_NE(CommandLine::usage("parlix").find(CommandLine::option(command)), std::string::npos);
    }
}
