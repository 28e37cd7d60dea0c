// The program's command-line commands as a desktop shortcut runs them: `parlix --toggle` and its
// kin reach the instance that owns the application's identifier on the session bus (a private
// bus here, with a stand-in for the running instance) and say when there is none.
#include "ParlixShell/Services/AppIdentity.hpp"
#include "platform/ui/SessionBusCommandService.hpp"
#include "tests/support/BuildLocations.hpp"
#include "tests/support/GLibPump.hpp"
#include "tests/support/PrivateSessionBus.hpp"
#include "tests/support/TestProgram.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

using platform::ui::RemoteCommand;

namespace {

struct Outcome {
    int status = -1;
    std::string output; // standard output and error
};

class ProgramCommandTest : public ::testing::Test {
protected:
    // Runs the program with `argument` on the private bus, serving the bus meanwhile.
    Outcome run(const std::string& argument) {
        testsupport::TestProgram program(
            "/bin/sh", {"-c", "exec \"$0\" \"$1\" 2>&1", testsupport::parlixProgram().string(), argument},
            {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        std::optional<int> status;
        EXPECT_TRUE(testsupport::pumpUntil([&] { return (status = program.waitForExit(0)).has_value(); }, 60));
        Outcome result;
        while (auto line = program.nextLine(0))
            result.output += *line + "\n";
        if (status && WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
        return result;
    }

    testsupport::PrivateSessionBus bus;
};

} // namespace

TEST_F(ProgramCommandTest, WithoutARunningInstanceTheCommandSaysSoAndFails) {
    auto result = run("--toggle");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("not running"), std::string::npos) << result.output;

    auto misuse = run("--tggle");
    EXPECT_EQ(misuse.status, 2);
    EXPECT_NE(misuse.output.find("--toggle"), std::string::npos) << "the usage follows: " << misuse.output;
}

TEST_F(ProgramCommandTest, EachCommandReachesTheRunningInstance) {
    std::vector<RemoteCommand> received;
    platform::ui::SessionBusCommandService running({.identifier = parlix::appIdentifier, .address = bus.address()},
                                                   [&](RemoteCommand command) { received.push_back(command); });
    ASSERT_TRUE(testsupport::pumpUntil([&] { return running.ownsName(); }, 10));
    for (const char* option : {"--start", "--stop", "--toggle"}) {
        auto result = run(option);
        EXPECT_EQ(result.status, 0) << option << ": " << result.output;
        EXPECT_EQ(result.output, "") << "a delivered command prints nothing";
    }
    EXPECT_EQ(received, (std::vector<RemoteCommand>{RemoteCommand::start, RemoteCommand::stop, RemoteCommand::toggle}));
}
