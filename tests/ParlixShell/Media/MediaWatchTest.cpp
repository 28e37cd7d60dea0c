#include "ParlixShell/Media/MediaWatch.hpp"

#include "platform/media/FakeMediaPlayers.hpp"

#include <gtest/gtest.h>

using namespace parlix;
using platform::media::PlayerState;
using NowPlaying = MediaWatch::NowPlaying;

TEST(MediaWatchTest, TheInProcessStateComesFromThePlayersAndIsUnknownWhenTheyCannotBeRead) {
    platform::media::FakeMediaPlayers players;
    MediaWatch watch(players);
    EXPECT_EQ(watch.nativeState(), (NowPlaying{false, false, ""})) << "no players: known, and nothing owns it";

    players.setPlayers(std::vector<PlayerState>{{"org.mpris.MediaPlayer2.a", PlayerState::Status::stopped, false},
                                                {"org.mpris.MediaPlayer2.b", PlayerState::Status::playing, true}});
    EXPECT_EQ(watch.nativeState(), (NowPlaying{true, true, "org.mpris.MediaPlayer2.b"}));
    players.send("org.mpris.MediaPlayer2.b", platform::media::MediaCommand::pause);
    EXPECT_EQ(watch.nativeState(), (NowPlaying{true, false, "org.mpris.MediaPlayer2.b"}))
        << "the paused player keeps the slot";

    players.setPlayers(std::nullopt);
    EXPECT_EQ(watch.nativeState(), std::nullopt);
}

TEST(MediaWatchTest, SomePlayerOwnsTheStateWhenItPlaysHasAnItemOrIsNamed) {
    const std::tuple<bool, bool, std::string, bool> rows[] = {
        {false, false, "", false}, {true, false, "", true}, {false, true, "", true}, {false, false, "x", true}};
    for (const auto& [playing, hasItem, owner, hasOwner] : rows) {
        EXPECT_EQ(NowPlaying::from(playing, hasItem, owner), (NowPlaying{hasOwner, playing, owner}));
    }
}
