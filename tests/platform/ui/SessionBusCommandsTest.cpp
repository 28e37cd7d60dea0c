// The program's dictation commands between two of its instances, on a private bus: what the
// calling end sends reaches the serving end's handler, a refusal comes back with its reason, a
// call without a running instance or without a bus says which it was, and of two instances the
// first holds the name from its construction until it ends.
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
            [&received](RemoteCommand command) {
                received.push_back(command);
                return std::optional<std::string>();
            });
        EXPECT_TRUE(service->ownsName()) << "the name is held once the service is made";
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
    using Claim = SessionBusCommandService::Claim;
    std::vector<RemoteCommand> first;
    std::vector<RemoteCommand> second;
    auto running = serve(first);
    SessionBusCommandService later({.identifier = identifier, .address = bus.address()},
                                   [&second](RemoteCommand command) {
                                       second.push_back(command);
                                       return std::optional<std::string>();
                                   });
    EXPECT_EQ(later.claim(), Claim::heldByAnother) << "known at once, so the second start can end";
    EXPECT_EQ(send(RemoteCommand::toggle, bus.address()).outcome, Outcome::delivered);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_TRUE(second.empty());

    // Once the first is gone, nobody answers: the second did not queue for the name. The name
    // is free for the next start.
    running.reset();
    EXPECT_EQ(send(RemoteCommand::toggle, bus.address()).outcome, Outcome::notRunning);
    EXPECT_EQ(SessionBusCommandService({.identifier = identifier, .address = bus.address()}).claim(), Claim::owned);
}

TEST_F(SessionBusCommandsTest, ARefusalComesBackWithItsReason) {
    SessionBusCommandService refusing({.identifier = identifier, .address = bus.address()}, [](RemoteCommand) {
        return std::optional<std::string>("the last dictation is still being recognised");
    });
    auto refused = send(RemoteCommand::start, bus.address());
    EXPECT_EQ(refused.outcome, Outcome::refused);
    EXPECT_EQ(refused.detail, "the last dictation is still being recognised");

    // An instance still starting (nothing served yet) answers with an error, not with silence.
    refusing.serve(nullptr);
    EXPECT_EQ(send(RemoteCommand::start, bus.address()).outcome, Outcome::failed);
}

TEST_F(SessionBusCommandsTest, WithoutAnInstanceOrABusTheCallerIsToldWhich) {
    auto absent = send(RemoteCommand::toggle, bus.address());
    EXPECT_EQ(absent.outcome, Outcome::notRunning);
    EXPECT_FALSE(absent.detail.empty());

    testsupport::TempDir nowhere;
    auto noBus = send(RemoteCommand::toggle, "unix:path=" + (nowhere.path() / "no-bus").string());
    EXPECT_EQ(noBus.outcome, Outcome::noBus);
    EXPECT_EQ(SessionBusCommandService(
                  {.identifier = identifier, .address = "unix:path=" + (nowhere.path() / "no-bus").string()})
                  .claim(),
              SessionBusCommandService::Claim::unavailable)
        << "a start without a bus runs";
}
