// The program's dictation commands between two of its instances, on a private bus: what the
// calling end sends reaches the serving end's handler, and a call without a running instance
// or without a bus says which it was.
#include "platform/ui/SessionBusCommandClient.hpp"
#include "platform/ui/SessionBusCommandService.hpp"

#include "tests/support/GLibPump.hpp"
#include "tests/support/PrivateSessionBus.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

using namespace platform::ui;
using Outcome = SessionBusCommandClient::Outcome;

namespace {

constexpr const char* identifier = "org.example.Dictation";

class SessionBusCommandsTest : public ::testing::Test {
protected:
    // Sends from another thread while this one runs the main loop the service answers on.
    SessionBusCommandClient::Result send(RemoteCommand command, const std::optional<std::string>& address) {
        auto answer = std::async(std::launch::async, [=] {
            return SessionBusCommandClient::send({.identifier = identifier, .address = address}, command);
        });
        EXPECT_TRUE(testsupport::pumpUntil(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return answer.get();
    }
    std::unique_ptr<SessionBusCommandService> serve(std::vector<RemoteCommand>& received) {
        auto service = std::make_unique<SessionBusCommandService>(
            SessionBusCommandService::Options{.identifier = identifier, .address = bus.address()},
            [&received](RemoteCommand command) { received.push_back(command); });
        EXPECT_TRUE(testsupport::pumpUntil([&] { return service->ownsName(); }, 10));
        return service;
    }

    testsupport::PrivateSessionBus bus;
};

} // namespace

TEST_F(SessionBusCommandsTest, EachCommandReachesTheRunningInstanceInOrder) {
    std::vector<RemoteCommand> received;
    auto service = serve(received);
    for (auto command : {RemoteCommand::toggle, RemoteCommand::start, RemoteCommand::stop, RemoteCommand::toggle}) {
        auto result = send(command, bus.address());
        EXPECT_EQ(result.outcome, Outcome::delivered) << result.detail;
    }
    EXPECT_EQ(received, (std::vector<RemoteCommand>{RemoteCommand::toggle, RemoteCommand::start, RemoteCommand::stop,
                                                    RemoteCommand::toggle}));
}

TEST_F(SessionBusCommandsTest, ASecondInstanceLeavesTheNameToTheFirst) {
    std::vector<RemoteCommand> first;
    std::vector<RemoteCommand> second;
    auto running = serve(first);
    SessionBusCommandService later({.identifier = identifier, .address = bus.address()},
                                   [&second](RemoteCommand command) { second.push_back(command); });
    testsupport::pumpUntil([] { return false; }, 0.3);
    EXPECT_FALSE(later.ownsName());
    EXPECT_EQ(send(RemoteCommand::toggle, bus.address()).outcome, Outcome::delivered);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_TRUE(second.empty());

    // Once the first is gone, nobody answers: the second did not queue for the name.
    running.reset();
    EXPECT_EQ(send(RemoteCommand::toggle, bus.address()).outcome, Outcome::notRunning);
}

TEST_F(SessionBusCommandsTest, WithoutAnInstanceOrABusTheCallerIsToldWhich) {
    auto absent = send(RemoteCommand::toggle, bus.address());
    EXPECT_EQ(absent.outcome, Outcome::notRunning);
    EXPECT_FALSE(absent.detail.empty());

    testsupport::TempDir nowhere;
    auto noBus = send(RemoteCommand::toggle, "unix:path=" + (nowhere.path() / "no-bus").string());
    EXPECT_EQ(noBus.outcome, Outcome::noBus);
}
