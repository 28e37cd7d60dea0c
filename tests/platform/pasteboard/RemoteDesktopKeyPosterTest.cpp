// The paste through the remote-desktop portal's keyboard, against a fake portal on a private
// bus: the devices asked for, the consent kept with the restore token, the key codes posted,
// and no paste claimed while the portal has not started the session.
#include "platform/pasteboard/RemoteDesktopKeyPoster.hpp"

#include "platform/core/Files.hpp"
#include "tests/support/FakePortal.hpp"
#include "tests/support/GLibPump.hpp"
#include "tests/support/PrivateSessionBus.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

namespace {

using platform::glib::VariantPtr;
using platform::pasteboard::RemoteDesktopKeyPoster;
using testsupport::FakePortal;
using Phase = RemoteDesktopKeyPoster::Phase;

constexpr const char* remoteDesktop = RemoteDesktopKeyPoster::interface;

std::string text(const VariantPtr& value) { return value ? g_variant_get_string(value.get(), nullptr) : ""; }

// Start's results: the devices granted and, when given, a restore token.
GVariant* startResults(std::uint32_t devices, const char* token) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(devices));
    if (token) g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(token));
    return g_variant_builder_end(&results);
}

class RemoteDesktopKeyPosterTest : public ::testing::Test {
protected:
    RemoteDesktopKeyPosterTest() {
        fake.setVersion(remoteDesktop, 2);
        fake.makeSessions(remoteDesktop);
        fake.on(remoteDesktop, "SelectDevices",
                [](const FakePortal::Call& call) { return FakePortal::respond(call, 0); });
        startWith(0, RemoteDesktopKeyPoster::keyboardDevice, "token-1");
        fake.on(remoteDesktop, "NotifyKeyboardKeycode", [](const FakePortal::Call&) {
            FakePortal::Answer answer;
            answer.reply = VariantPtr(g_variant_ref_sink(g_variant_new("()")));
            return answer;
        });
    }

    void startWith(std::uint32_t code, std::uint32_t devices, const char* token) {
        fake.on(remoteDesktop, "Start", [code, devices, token](const FakePortal::Call& call) {
            return FakePortal::respond(call, code, startResults(devices, token));
        });
    }

    // Connects and waits until the poster has settled one way or the other.
    Phase connected(RemoteDesktopKeyPoster& keys) {
        keys.connect();
        testsupport::pumpUntil([&] { return keys.phase() != Phase::connecting; }, 10);
        return keys.phase();
    }

    // The (key code, state) pairs posted so far.
    std::vector<std::pair<std::int32_t, std::uint32_t>> keysPosted(std::size_t atLeast) {
        testsupport::pumpUntil([&] { return fake.callsOf(remoteDesktop, "NotifyKeyboardKeycode").size() >= atLeast; },
                               10);
        std::vector<std::pair<std::int32_t, std::uint32_t>> posted;
        for (const auto& call : fake.callsOf(remoteDesktop, "NotifyKeyboardKeycode")) {
            EXPECT_EQ(text(call.argument(0)), sessionPath);
            posted.emplace_back(g_variant_get_int32(call.argument(2).get()),
                                g_variant_get_uint32(call.argument(3).get()));
        }
        return posted;
    }

    std::string storedToken() { return platform::files::readText(tokenFile); }

    testsupport::PrivateSessionBus bus;
    FakePortal fake{bus.address()};
    platform::portal::Portal portal{FakePortal::clientConnection(bus.address())};
    testsupport::TempDir folder;
    std::filesystem::path tokenFile = folder / "settings" / "remote-desktop-token";
    std::string sessionPath;
};

} // namespace

TEST_F(RemoteDesktopKeyPosterTest, TheKeyboardAloneIsAskedForOnceAndCtrlVGoesAsKeyCodes) {
    RemoteDesktopKeyPoster keys(portal, tokenFile);
    EXPECT_TRUE(RemoteDesktopKeyPoster::isAvailable(portal));
    ASSERT_EQ(connected(keys), Phase::ready);

    auto create = fake.callsOf(remoteDesktop, "CreateSession").at(0);
    sessionPath = create.sessionPath();
    EXPECT_FALSE(create.textOption("handle_token").empty());
    auto select = fake.callsOf(remoteDesktop, "SelectDevices").at(0);
    EXPECT_EQ(text(select.argument(0)), sessionPath);
    ASSERT_TRUE(select.option("types"));
    EXPECT_EQ(g_variant_get_uint32(select.option("types").get()), RemoteDesktopKeyPoster::keyboardDevice)
        << "the keyboard only: no pointer, no touch screen";
    ASSERT_TRUE(select.option("persist_mode"));
    EXPECT_EQ(g_variant_get_uint32(select.option("persist_mode").get()), 2u) << "kept until the user revokes it";
    EXPECT_FALSE(select.option("restore_token")) << "nothing stored yet";
    auto start = fake.callsOf(remoteDesktop, "Start").at(0);
    EXPECT_EQ(text(start.argument(0)), sessionPath);
    EXPECT_EQ(text(start.argument(1)), "") << "no parent window";
    EXPECT_NE(start.textOption("handle_token"), select.textOption("handle_token"));
    EXPECT_EQ(storedToken(), "token-1");
    EXPECT_EQ(std::filesystem::status(tokenFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EXPECT_TRUE(keys.postPaste());
    EXPECT_TRUE(keys.postPaste());
    using Keys = std::vector<std::pair<std::int32_t, std::uint32_t>>;
    const Keys ctrlV{{29, 1}, {47, 1}, {47, 0}, {29, 0}};
    Keys twice = ctrlV;
    twice.insert(twice.end(), ctrlV.begin(), ctrlV.end());
    EXPECT_EQ(keysPosted(8), twice);
    EXPECT_EQ(fake.callsOf(remoteDesktop, "CreateSession").size(), 1u) << "the session serves every paste";
}

TEST_F(RemoteDesktopKeyPosterTest, TheRestoreTokenIsSentBackAndReplacedWhereThePortalKeepsConsent) {
    struct Case {
        const char* name;
        std::uint32_t version;
        const char* stored;
        std::string sent; // empty: no restore_token option
        bool persists;
    };
    for (const auto& c : {Case{"version 2, a token from an earlier run", 2, "token-0", "token-0", true},
                          Case{"version 2, a stored file that is no token", 2, "two\nlines", "", true},
                          Case{"version 1 knows no consent to keep", 1, "token-0", "", false}}) {
        SCOPED_TRACE(c.name);
        fake.setVersion(remoteDesktop, c.version);
        platform::files::createDirectories(tokenFile.parent_path());
        platform::files::writeAtomically(tokenFile, std::string(c.stored));
        auto selects = fake.callsOf(remoteDesktop, "SelectDevices").size();
        RemoteDesktopKeyPoster keys(portal, tokenFile);
        ASSERT_EQ(connected(keys), Phase::ready);
        auto select = fake.callsOf(remoteDesktop, "SelectDevices").at(selects);
        EXPECT_EQ(select.textOption("restore_token"), c.sent);
        EXPECT_EQ(static_cast<bool>(select.option("persist_mode")), c.persists);
        EXPECT_EQ(storedToken(), "token-1") << "the token of the new session replaces the old";
    }
}

TEST_F(RemoteDesktopKeyPosterTest, NoPasteIsClaimedWithoutAStartedKeyboardSession) {
    struct Case {
        const char* name;
        std::uint32_t code;
        std::uint32_t devices;
    };
    for (auto [name, code, devices] :
         {Case{"the user declined", 1, 1}, Case{"the portal failed", 2, 1}, Case{"a pointer granted instead", 0, 2}}) {
        SCOPED_TRACE(name);
        startWith(code, devices, nullptr);
        RemoteDesktopKeyPoster keys(portal, tokenFile);
        ASSERT_EQ(connected(keys), Phase::refused);
        auto creates = fake.callsOf(remoteDesktop, "CreateSession").size();
        EXPECT_FALSE(keys.postPaste());
        testsupport::pumpUntil([] { return false; }, 0.2);
        EXPECT_EQ(fake.callsOf(remoteDesktop, "CreateSession").size(), creates) << "a refusal is not asked again";
        EXPECT_FALSE(std::filesystem::exists(tokenFile));
    }
    EXPECT_TRUE(fake.callsOf(remoteDesktop, "NotifyKeyboardKeycode").empty());
}

TEST_F(RemoteDesktopKeyPosterTest, ASessionThePortalEndsIsMadeAgainAtTheNextPaste) {
    RemoteDesktopKeyPoster keys(portal, tokenFile);
    EXPECT_FALSE(keys.postPaste()) << "the first paste starts the session but cannot wait for it";
    ASSERT_TRUE(testsupport::pumpUntil([&] { return keys.phase() == Phase::ready; }, 10));
    auto create = fake.callsOf(remoteDesktop, "CreateSession").at(0);
    fake.emit(create.sender,
              FakePortal::Signal{create.sessionPath(), "org.freedesktop.portal.Session", "Closed",
                                 VariantPtr(g_variant_ref_sink(g_variant_new(
                                     "(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0))))});
    ASSERT_TRUE(testsupport::pumpUntil([&] { return keys.phase() == Phase::idle; }, 10));
    EXPECT_FALSE(keys.postPaste());
    ASSERT_TRUE(testsupport::pumpUntil([&] { return keys.phase() == Phase::ready; }, 10));
    EXPECT_EQ(fake.callsOf(remoteDesktop, "CreateSession").size(), 2u);
    EXPECT_TRUE(keys.postPaste());
    sessionPath = fake.callsOf(remoteDesktop, "CreateSession").at(1).sessionPath();
    EXPECT_EQ(keysPosted(4).size(), 4u) << "in the new session";
}
