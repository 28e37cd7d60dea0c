// The media path end to end on a private bus: the now-playing helper program reads a fake
// player over D-Bus, the bridge parses its lines, and the commands reach the player.
#include "ParlixShell/Media/MediaRemoteBridge.hpp"
#include "ParlixShell/Media/MusicControl.hpp"

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/media/MprisPlayers.hpp"
#include "platform/media/SpawnProcessLauncher.hpp"
#include "tests/support/BuildLocations.hpp"
#include "tests/support/FakeMprisPlayer.hpp"
#include "tests/support/LineLog.hpp"
#include "tests/support/PrivateSessionBus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace parlix;
using NowPlaying = MediaWatch::NowPlaying;

namespace {

// Waits for real work of other processes; the bound only keeps a fault from hanging the test.
template <typename Condition> bool eventually(Condition condition) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

TEST(MediaLiveTest, MusicIsPausedForARecordingAndResumedThroughTheHelper) {
    testsupport::PrivateSessionBus bus;
    testsupport::FakeMprisPlayer player(bus.address(), {.suffix = "music", .status = "Playing"});
    const NowPlaying playing{true, true, player.busName()};
    const NowPlaying paused{true, false, player.busName()};

    platform::media::MprisPlayers players({.address = bus.address()});
    MediaWatch watch(players);
    EXPECT_EQ(watch.nativeState(), playing) << "the in-process reading";

    platform::media::SpawnProcessLauncher launcher(
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    MediaRemoteBridge bridge({.launcher = launcher, .helper = testsupport::nowPlayingHelper()});
    ASSERT_TRUE(eventually([&] { return bridge.snapshot() == playing; })) << "the helper's lines arrive";

    platform::dispatch::SerialQueue main("main");
    testsupport::LineLog log;
    MusicControl control({
        .mainQueue = main,
        .readState = [&] { return bridge.snapshot(); },
        .sender = [&](platform::media::MediaCommand command,
                      const std::string& owner) { return players.send(owner, command); },
        .log = log.sink(),
        .confirmLimit = 20.0, // about real processes here, not about the limit
    });
    main.sync([&] { control.pauseForRecording(); });
    EXPECT_EQ(player.calls(), std::vector<std::string>{"Pause"});
    ASSERT_TRUE(eventually([&] { return bridge.snapshot() == paused; }));

    main.sync([&] { control.resumeAfterRecording(); });
    auto lines = [&] {
        testsupport::LineLog copy;
        main.sync([&] { copy = log; });
        return copy;
    };
    ASSERT_TRUE(eventually([&] { return lines().contains("музыка: возврат подтверждён — играет"); }));
    EXPECT_EQ(player.calls(), (std::vector<std::string>{"Pause", "Play"}));
    EXPECT_TRUE(lines().contains("музыка: пауза отправлена (org.mpris.MediaPlayer2.music), долг записан — верну "
                                 "после записи"));
}
