// The program's command-line commands as a desktop shortcut runs them: `parlix --toggle` and its
// kin reach the instance that owns the application's identifier on the session bus (a private
// bus here, with a stand-in for the running instance), say when there is none, and say why when
// the instance refuses. A plain start while an instance runs hands itself over and ends.
#include "ParlixShell/Services/AppIdentity.hpp"
#include "platform/ui/SessionBusCommandService.hpp"
#include "tests/support/BuildLocations.hpp"
#include "tests/support/GLibPump.hpp"
#include "tests/support/PrivateSessionBus.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TestProgram.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

using platform::ui::RemoteCommand;
using platform::ui::SessionBusCommandService;

namespace {

struct Outcome {
    int status = -1;
    std::string output; // standard output and error
};

class ProgramCommandTest : public ::testing::Test {
protected:
    // Runs the program with `arguments` on the private bus, serving the bus meanwhile. No
    // display reaches it, and its home is the test's: a start that went on would end at once.
    Outcome run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", testsupport::parlixProgram().string()});
        testsupport::TestProgram program("/bin/sh", arguments,
                                         {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                          {"HOME", home.path().string()},
                                          {"XDG_DATA_HOME", (home / "data").string()},
                                          {"DISPLAY", ""},
                                          {"WAYLAND_DISPLAY", ""}});
        std::optional<int> status;
        EXPECT_TRUE(testsupport::pumpUntil([&] { return (status = program.waitForExit(0)).has_value(); }, 60));
        Outcome result;
        while (auto line = program.nextLine(0))
            result.output += *line + "\n";
        if (status && WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
        return result;
    }

    SessionBusCommandService::Options onTheBus() const {
        return {.identifier = parlix::appIdentifier, .address = bus.address()};
    }

    testsupport::PrivateSessionBus bus;
    testsupport::TempDir home;
};

} // namespace

TEST_F(ProgramCommandTest, WithoutARunningInstanceTheCommandSaysSoAndFails) {
    auto result = run({"--toggle"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("not running"), std::string::npos) << result.output;

    auto misuse = run({"--tggle"});
    EXPECT_EQ(misuse.status, 2);
    EXPECT_NE(misuse.output.find("--toggle"), std::string::npos) << "the usage follows: " << misuse.output;
}

TEST_F(ProgramCommandTest, EachCommandReachesTheRunningInstance) {
    std::vector<RemoteCommand> received;
    SessionBusCommandService running(onTheBus(), [&](RemoteCommand command) {
        received.push_back(command);
        return std::optional<std::string>();
    });
    ASSERT_TRUE(running.ownsName());
    for (const char* option : {"--start", "--stop", "--toggle"}) {
        auto result = run({option});
        EXPECT_EQ(result.status, 0) << option << ": " << result.output;
        EXPECT_EQ(result.output, "") << "a delivered command prints nothing";
    }
    EXPECT_EQ(received, (std::vector<RemoteCommand>{RemoteCommand::start, RemoteCommand::stop, RemoteCommand::toggle}));
}

TEST_F(ProgramCommandTest, ACommandTheInstanceRefusesPrintsWhyAndFails) {
    SessionBusCommandService running(onTheBus(), [](RemoteCommand) {
        return std::optional<std::string>("the last dictation is still being recognised");
    });
    auto result = run({"--start"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "parlix: the last dictation is still being recognised\n");
}

TEST_F(ProgramCommandTest, ASecondStartHandsItselfToTheRunningInstanceAndEnds) {
    std::vector<RemoteCommand> received;
    SessionBusCommandService running(onTheBus(), [&](RemoteCommand command) {
        received.push_back(command);
        return std::optional<std::string>();
    });
    auto result = run({});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "parlix: Parlix is already running in this session; this start was handed to it\n");
    EXPECT_EQ(received, std::vector<RemoteCommand>{RemoteCommand::activate});
}
