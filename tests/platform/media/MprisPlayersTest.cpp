/*
 * Checks how media players on a D-Bus session bus are listed and commanded, and how the address of
 * that bus is found. The fixture gives each of its tests a private bus, on which fake players
 * register and record the calls they get. MprisPlayers connects to the same address, so a command
 * can be followed from send() to the fake's list of calls. The tests without the fixture cover a
 * bus that cannot be reached and the address lookup.
 */
#include "platform/media/MprisPlayers.hpp"

#include "platform/core/Environment.hpp"
#include "tests/support/FakeMprisPlayer.hpp"
#include "tests/support/PrivateSessionBus.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace platform::media;
using testsupport::FakeMprisPlayer;
using Status = PlayerState::Status;

namespace {

class MprisPlayersTest : public ::testing::Test {
protected:
    // As a fixture member the bus exists before the players made in a test body and outlives them.
    testsupport::PrivateSessionBus bus;
};

} // namespace

TEST_F(MprisPlayersTest, ReadsEveryPlayerOnTheBusAndNothingElse) {
    // The fakes are started out of name order, so the sorted list expected below cannot simply be
    // the order of registration.
    FakeMprisPlayer music(bus.address(), {.suffix = "music", .status = "Playing"});
    // The suffix may itself contain a dot, as with players that add an instance to their name.
    FakeMprisPlayer video(bus.address(), {.suffix = "video.instance42", .status = "Paused", .hasTrack = false});
    FakeMprisPlayer idle(bus.address(), {.suffix = "idle", .status = "Stopped"});
    MprisPlayers players({.address = bus.address()});
    auto seen = players.players();
    ASSERT_TRUE(seen.has_value());
    std::vector<PlayerState> expected{
        {"org.mpris.MediaPlayer2.idle", Status::stopped, true},
        {"org.mpris.MediaPlayer2.music", Status::playing, true},
        {"org.mpris.MediaPlayer2.video.instance42", Status::paused, false},
    };
    EXPECT_EQ(*seen, expected) << "in name order; the bus itself and unique names are no players";
}

TEST_F(MprisPlayersTest, CommandsGoToTheNamedPlayerOnly) {
    FakeMprisPlayer music(bus.address(), {.suffix = "music", .status = "Playing"});
    FakeMprisPlayer other(bus.address(), {.suffix = "other", .status = "Playing"});
    MprisPlayers players({.address = bus.address()});

    EXPECT_TRUE(players.send(music.busName(), MediaCommand::pause));
    EXPECT_EQ(music.calls(), std::vector<std::string>{"Pause"});
    EXPECT_TRUE(other.calls().empty());
    // Names are sorted, so index 0 is music. Its new status shows that the command took effect on
    // the player and that players() reads the state afresh.
    EXPECT_EQ(players.players()->at(0).status, Status::paused);

    EXPECT_TRUE(players.send(music.busName(), MediaCommand::play));
    EXPECT_EQ(music.calls(), (std::vector<std::string>{"Pause", "Play"}));

    // From here on the fake answers with an error, so send() has to look at the reply and not just
    // at whether the message went out.
    music.setRefusing(true);
    EXPECT_FALSE(players.send(music.busName(), MediaCommand::pause)) << "an error answer is no success";
    EXPECT_FALSE(players.send("org.mpris.MediaPlayer2.absent", MediaCommand::play)) << "nobody owns the name";
}

TEST_F(MprisPlayersTest, NamesThatAreNoPlayerNamesAreRefusedUnsent) {
    FakeMprisPlayer music(bus.address(), {.suffix = "music"});
    MprisPlayers players({.address = bus.address()});
    // Among these are the bare prefix with and without its last dot, another service, a unique
    // connection name, an empty element between two dots and a slash, which bus names do not
    // allow.
    for (const std::string name : {"", "org.mpris.MediaPlayer2.", "org.mpris.MediaPlayer2", "org.freedesktop.DBus",
                                   ":1.1", "org.mpris.MediaPlayer2.a..b", "org.mpris.MediaPlayer2.music/x"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(MprisPlayers::isPlayerName(name));
        EXPECT_FALSE(players.send(name, MediaCommand::pause));
    }
    // A pause that had slipped through to the one real player would show up here.
    EXPECT_TRUE(music.calls().empty());
}

TEST(MprisPlayersNoBusTest, AnUnreachableBusGivesNoPlayersAndSendsNothing) {
    testsupport::TempDir folder;
    MprisPlayers players({.address = "unix:path=" + (folder / "no-bus").string()});
    // A bus that cannot be reached gives no value, which callers can tell apart from an empty list
    // of players.
    EXPECT_FALSE(players.players().has_value());
    EXPECT_FALSE(players.send("org.mpris.MediaPlayer2.music", MediaCommand::play));
}

TEST(MprisPlayersNoBusTest, TheSessionBusAddressComesFromTheEnvironmentOrTheRuntimeFolder) {
    testsupport::TempDir runtime;
    testsupport::TempDir empty;
    int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding creates the socket file, but nothing listens on it. The lookup therefore has to go
    // by the file and cannot depend on a connection.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto socketPath = (runtime / "bus").string();
    // The structure starts zeroed and the copy leaves out its last byte, so the path stays
    // terminated.
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    using Override = platform::Environment::ScopedOverride;
    {
        // The runtime folder holds a usable socket here too, so this shows that a given address
        // comes first.
        Override bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/given");
        Override folder("XDG_RUNTIME_DIR", runtime.path().string());
        EXPECT_EQ(MprisPlayers::sessionBusAddress(), "unix:path=/run/given");
    }
    {
        // With the variable unset, the address is built from the socket file named bus in the
        // runtime folder.
        Override bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        Override folder("XDG_RUNTIME_DIR", runtime.path().string());
        EXPECT_EQ(MprisPlayers::sessionBusAddress(), "unix:path=" + socketPath);
    }
    {
        Override bus("DBUS_SESSION_BUS_ADDRESS", "");
        Override folder("XDG_RUNTIME_DIR", empty.path().string());
        EXPECT_EQ(MprisPlayers::sessionBusAddress(), std::nullopt) << "no socket: the bus is not started on demand";
    }
    ::close(socketFd);
}
