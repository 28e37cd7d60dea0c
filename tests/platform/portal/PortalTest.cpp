#include "platform/portal/Portal.hpp"
#include "platform/portal/PortalRequest.hpp"
#include "platform/portal/PortalSession.hpp"
#include "platform/portal/PortalSignal.hpp"

#include "tests/support/FakePortal.hpp"
#include "tests/support/GLibPump.hpp"
#include "tests/support/PrivateSessionBus.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using platform::glib::ObjectPtr;
using platform::glib::VariantPtr;
using platform::portal::Portal;
using platform::portal::PortalOptions;
using platform::portal::PortalRequest;
using platform::portal::PortalResponse;
using platform::portal::PortalSession;
using platform::portal::PortalSignal;
using testsupport::FakePortal;

constexpr const char* testInterface = "org.freedesktop.portal.Example";
constexpr const char* shortcuts = "org.freedesktop.portal.GlobalShortcuts";

GVariant* resultsWith(const char* key, GVariant* value) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", key, value);
    return g_variant_builder_end(&builder);
}

class PortalTest : public ::testing::Test {
protected:
    testsupport::PrivateSessionBus bus;
    FakePortal fake{bus.address()};
    ObjectPtr<GDBusConnection> connection = FakePortal::clientConnection(bus.address());
    Portal portal{ObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection.get())))};

    // Sends Example.Ask("question", options {"colour": "red"}) and pumps until it ends.
    std::optional<PortalResponse> ask(std::unique_ptr<PortalRequest>* keep = nullptr) {
        std::optional<PortalResponse> response;
        auto request = std::make_unique<PortalRequest>(portal, testInterface, "Ask",
                                                       std::vector<GVariant*>{g_variant_new_string("question")},
                                                       std::move(PortalOptions().add("colour", std::string("red"))),
                                                       [&](const PortalResponse& answer) { response = answer; });
        testsupport::pumpUntil([&] { return response.has_value(); }, 10);
        if (keep) *keep = std::move(request);
        return response;
    }
};

TEST_F(PortalTest, ARequestSendsItsTokenAndAwaitsTheResponseOnThePathThePortalDerives) {
    struct Case {
        std::uint32_t code;
        bool signalFirst;
        PortalResponse::Outcome outcome;
    };
    for (const auto& one :
         {Case{0, false, PortalResponse::Outcome::success}, Case{0, true, PortalResponse::Outcome::success},
          Case{1, false, PortalResponse::Outcome::cancelled}, Case{2, false, PortalResponse::Outcome::ended},
          Case{9, false, PortalResponse::Outcome::ended}}) {
        auto code = one.code;
        auto signalFirst = one.signalFirst;
        auto outcome = one.outcome;
        SCOPED_TRACE(testing::Message() << "code " << code << (signalFirst ? ", Response before reply" : ""));
        fake.on(testInterface, "Ask", [code, signalFirst](const FakePortal::Call& call) {
            auto answer = FakePortal::respond(call, code, resultsWith("answer", g_variant_new_string("yes")));
            answer.signalsFirst = signalFirst;
            return answer;
        });
        auto before = fake.callsOf(testInterface, "Ask").size();
        std::unique_ptr<PortalRequest> request;
        auto response = ask(&request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->outcome, outcome);
        EXPECT_EQ(response->results.text("answer"), "yes");
        EXPECT_FALSE(request->isPending());

        auto calls = fake.callsOf(testInterface, "Ask");
        ASSERT_EQ(calls.size(), before + 1);
        const auto& call = calls.back();
        EXPECT_EQ(call.path, Portal::objectPath);
        EXPECT_EQ(call.textOption("handle_token"), request->token());
        EXPECT_EQ(call.textOption("colour"), "red");
        EXPECT_EQ(g_variant_get_string(call.argument(0).get(), nullptr), std::string("question"));
        EXPECT_EQ(request->path(), call.requestPath());
        EXPECT_EQ(portal.requestPath(request->token()), call.requestPath());
    }
}

TEST_F(PortalTest, TokensAreValidPathElementsAndDifferAcrossPortalsOnOneConnection) {
    Portal other{ObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection.get())))};
    auto first = portal.nextToken();
    auto second = other.nextToken();
    EXPECT_NE(first, second);
    EXPECT_NE(first, portal.nextToken());
    EXPECT_TRUE(g_variant_is_object_path(("/" + first).c_str())) << first;
}

TEST_F(PortalTest, ARefusedCallEndsAsFailedWithTheBusError) {
    fake.on(testInterface, "Ask", [](const FakePortal::Call&) {
        FakePortal::Answer answer;
        answer.error = "org.freedesktop.portal.Error.NotAllowed";
        return answer;
    });
    auto response = ask();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->outcome, PortalResponse::Outcome::failed);
    EXPECT_NE(response->error.find("scripted failure"), std::string::npos) << response->error;

    // A portal without the interface at all.
    fake.on(testInterface, "Ask", nullptr);
    response = ask();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->outcome, PortalResponse::Outcome::failed);
}

TEST_F(PortalTest, APortalThatChoosesItsOwnRequestPathIsFollowedThere) {
    const std::string own = "/org/freedesktop/portal/desktop/request/legacy/7";
    fake.on(testInterface, "Ask", [&](const FakePortal::Call&) {
        FakePortal::Answer answer;
        answer.reply.reset(g_variant_ref_sink(g_variant_new("(o)", own.c_str())));
        return answer;
    });
    std::optional<PortalResponse> response;
    PortalRequest request(portal, testInterface, "Ask", {g_variant_new_string("q")}, PortalOptions(),
                          [&](const PortalResponse& answer) { response = answer; });
    ASSERT_TRUE(testsupport::pumpUntil([&] { return request.path() == own; }, 10));
    ASSERT_FALSE(fake.calls().empty());
    fake.emit(fake.calls().back().sender,
              FakePortal::Signal{own, "org.freedesktop.portal.Request", "Response",
                                 VariantPtr(g_variant_ref_sink(g_variant_new(
                                     "(u@a{sv})", 0u, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0))))});
    ASSERT_TRUE(testsupport::pumpUntil([&] { return response.has_value(); }, 10));
    EXPECT_TRUE(response->succeeded());
}

TEST_F(PortalTest, DroppingAPendingRequestClosesItAndALateResponseCallsNothing) {
    fake.on(testInterface, "Ask", [](const FakePortal::Call& call) {
        auto answer = FakePortal::respond(call, 0);
        answer.signals.clear(); // the user has not answered yet
        return answer;
    });
    bool called = false;
    auto request =
        std::make_unique<PortalRequest>(portal, testInterface, "Ask", std::vector<GVariant*>{g_variant_new_string("q")},
                                        PortalOptions(), [&](const PortalResponse&) { called = true; });
    ASSERT_TRUE(testsupport::pumpUntil([&] { return !fake.callsOf(testInterface, "Ask").empty(); }, 10));
    auto call = fake.callsOf(testInterface, "Ask").front();
    request.reset();
    ASSERT_TRUE(
        testsupport::pumpUntil([&] { return !fake.callsOf("org.freedesktop.portal.Request", "Close").empty(); }, 10));
    EXPECT_EQ(fake.callsOf("org.freedesktop.portal.Request", "Close").front().path, call.requestPath());

    fake.emit(call.sender, FakePortal::respond(call, 0).signals.front());
    testsupport::pumpUntil([] { return false; }, 0.2);
    EXPECT_FALSE(called);
}

TEST_F(PortalTest, ASessionLivesAtThePathTheResponseNamesAndClosesOnce) {
    fake.makeSessions(shortcuts);
    std::unique_ptr<PortalSession> session;
    std::optional<PortalResponse> response;
    auto request = PortalSession::create(portal, shortcuts, std::move(PortalOptions().add("app", std::string("x"))),
                                         [&](std::unique_ptr<PortalSession> made, const PortalResponse& answer) {
                                             session = std::move(made);
                                             response = answer;
                                         });
    ASSERT_TRUE(testsupport::pumpUntil([&] { return response.has_value(); }, 10));
    ASSERT_TRUE(session);
    auto create = fake.callsOf(shortcuts, "CreateSession").at(0);
    EXPECT_EQ(create.textOption("app"), "x");
    EXPECT_FALSE(create.textOption("session_handle_token").empty());
    EXPECT_NE(create.textOption("session_handle_token"), create.textOption("handle_token"));
    EXPECT_EQ(session->path(), create.sessionPath());
    EXPECT_EQ(session->path(), portal.sessionPath(create.textOption("session_handle_token")));
    EXPECT_TRUE(session->isOpen());

    session->close();
    session.reset();
    ASSERT_TRUE(
        testsupport::pumpUntil([&] { return !fake.callsOf("org.freedesktop.portal.Session", "Close").empty(); }, 10));
    testsupport::pumpUntil([] { return false; }, 0.2);
    auto closes = fake.callsOf("org.freedesktop.portal.Session", "Close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes.front().path, create.sessionPath());
}

TEST_F(PortalTest, ASessionThePortalEndsTellsItsHandlerOnceAndIsNotClosedAgain) {
    fake.makeSessions(shortcuts);
    std::unique_ptr<PortalSession> session;
    auto request = PortalSession::create(
        portal, shortcuts, PortalOptions(),
        [&](std::unique_ptr<PortalSession> made, const PortalResponse&) { session = std::move(made); });
    ASSERT_TRUE(testsupport::pumpUntil([&] { return session != nullptr; }, 10));
    int closedCount = 0;
    session->setClosedHandler([&] { ++closedCount; });
    auto sender = fake.calls().back().sender;
    FakePortal::Signal closed{session->path(), "org.freedesktop.portal.Session", "Closed",
                              VariantPtr(g_variant_ref_sink(g_variant_new_tuple(nullptr, 0)))};
    fake.emit(sender, closed);
    fake.emit(sender, closed);
    ASSERT_TRUE(testsupport::pumpUntil([&] { return closedCount > 0; }, 10));
    testsupport::pumpUntil([] { return false; }, 0.2);
    EXPECT_EQ(closedCount, 1);
    EXPECT_FALSE(session->isOpen());
    session.reset();
    testsupport::pumpUntil([] { return false; }, 0.2);
    EXPECT_TRUE(fake.callsOf("org.freedesktop.portal.Session", "Close").empty());
}

TEST_F(PortalTest, ASessionResponseWithoutAHandleIsRefused) {
    fake.on(shortcuts, "CreateSession", [](const FakePortal::Call& call) { return FakePortal::respond(call, 0); });
    std::optional<PortalResponse> response;
    bool gotSession = true;
    auto request = PortalSession::create(portal, shortcuts, PortalOptions(),
                                         [&](std::unique_ptr<PortalSession> made, const PortalResponse& answer) {
                                             gotSession = made != nullptr;
                                             response = answer;
                                         });
    ASSERT_TRUE(testsupport::pumpUntil([&] { return response.has_value(); }, 10));
    EXPECT_FALSE(gotSession);
    EXPECT_EQ(response->outcome, PortalResponse::Outcome::failed);
}

TEST_F(PortalTest, TheInterfaceVersionIsZeroWhereThePortalLacksTheInterfaceOrThereIsNoPortal) {
    fake.setVersion(shortcuts, 2);
    EXPECT_EQ(portal.interfaceVersion(shortcuts), 2u);
    EXPECT_EQ(portal.interfaceVersion("org.freedesktop.portal.RemoteDesktop"), 0u);

    testsupport::PrivateSessionBus empty;
    Portal nobody{FakePortal::clientConnection(empty.address())};
    EXPECT_EQ(nobody.interfaceVersion(shortcuts), 0u);
}

TEST_F(PortalTest, TheApplicationRegistersItsIdentifierWhereThePortalHasARegistry) {
    EXPECT_FALSE(portal.registerApplication("org.example.Parlix")) << "no registry: the portal finds the id itself";
    fake.on("org.freedesktop.host.portal.Registry", "Register",
            [](const FakePortal::Call&) { return FakePortal::Answer{}; });
    EXPECT_TRUE(portal.registerApplication("org.example.Parlix"));
    auto calls = fake.callsOf("org.freedesktop.host.portal.Registry", "Register");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(g_variant_get_string(calls.back().argument(0).get(), nullptr), std::string("org.example.Parlix"));
    EXPECT_EQ(calls.back().path, Portal::objectPath);
}

TEST_F(PortalTest, ASignalDroppedBeforeItsQueuedDeliveryRunsNoHandler) {
    int pings = 0;
    PortalSignal signal(connection.get(), testInterface, "Ping", "/org/freedesktop/portal/desktop",
                        [&](GVariant*) { ++pings; });
    portal.interfaceVersion(testInterface); // a round trip: GDBus knows the portal's owner now
    FakePortal::Signal ping{"/org/freedesktop/portal/desktop", testInterface, "Ping",
                            VariantPtr(g_variant_ref_sink(g_variant_new_tuple(nullptr, 0)))};
    std::string client = g_dbus_connection_get_unique_name(connection.get());
    fake.emit(client, ping);
    ASSERT_TRUE(testsupport::pumpUntil([&] { return pings == 1; }, 10));

    fake.emit(client, ping);
    portal.interfaceVersion(testInterface); // the ping is queued on the main context by now
    signal.reset();
    testsupport::pumpUntil([] { return false; }, 0.2);
    EXPECT_EQ(pings, 1);
}

} // namespace
