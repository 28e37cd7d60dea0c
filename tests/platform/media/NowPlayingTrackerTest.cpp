/*
 * Checks how one player is chosen as the current one from successive readings of all players. Each
 * call to observe() takes a full list and returns whether the chosen player is playing, whether it
 * has an item, and its bus name. The table tests single readings with a fresh tracker per row,
 * while the last test feeds one tracker a sequence, because the choice also depends on what it saw
 * before.
 */
#include "platform/media/NowPlayingTracker.hpp"

#include <gtest/gtest.h>

using namespace platform::media;
using Status = PlayerState::Status;

namespace {

PlayerState player(const std::string& name, Status status, bool hasItem = true) {
    return {"org.mpris.MediaPlayer2." + name, status, hasItem};
}

struct ChoiceRow {
    const char* what;
    std::vector<PlayerState> players;
    NowPlayingReading expected;
};

} // namespace

TEST(NowPlayingTrackerTest, ChoosesTheNowPlayingPlayerOfOneReading) {
    // The rows give the order of preference: playing, then paused, then having an item, then any
    // player, with the first in the list winning a tie. In the paused row the stopped player has
    // an item and still loses, so status counts before the item.
    const ChoiceRow rows[] = {
        {"no players", {}, {false, false, ""}},
        {"a playing player wins over earlier ones",
         {player("a", Status::paused), player("b", Status::stopped), player("c", Status::playing)},
         {true, true, "org.mpris.MediaPlayer2.c"}},
        {"the first of two playing",
         {player("a", Status::playing), player("b", Status::playing)},
         {true, true, "org.mpris.MediaPlayer2.a"}},
        {"a paused player over a stopped one",
         {player("a", Status::stopped), player("b", Status::paused, false)},
         {false, false, "org.mpris.MediaPlayer2.b"}},
        {"a player with an item over an empty one",
         {player("a", Status::stopped, false), player("b", Status::stopped, true)},
         {false, true, "org.mpris.MediaPlayer2.b"}},
        {"any player at all", {player("a", Status::stopped, false)}, {false, false, "org.mpris.MediaPlayer2.a"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        NowPlayingTracker tracker;
        EXPECT_EQ(tracker.observe(row.players), row.expected);
    }
}

TEST(NowPlayingTrackerTest, APlayerPausedAMomentAgoKeepsTheSlotWhileItIsThere) {
    NowPlayingTracker tracker;
    const std::string b = "org.mpris.MediaPlayer2.b";
    // The readings build on each other, so their order matters. This one makes b the player that
    // was playing last.
    EXPECT_EQ(tracker.observe({player("a", Status::paused), player("b", Status::playing)}).owner, b);
    EXPECT_EQ(tracker.observe({player("a", Status::paused), player("b", Status::paused)}).owner, b)
        << "b was playing last, a only sits paused";
    // A fresh tracker would pick a here, being first of two playing; only the memory of b changes
    // that.
    EXPECT_EQ(tracker.observe({player("a", Status::playing), player("b", Status::playing)}).owner, b)
        << "of two playing, the one already playing keeps the slot";
    EXPECT_EQ(tracker.observe({player("a", Status::paused)}).owner, "org.mpris.MediaPlayer2.a") << "b went away";
    // Both are paused, as in the second reading, yet a wins now, because the reading without b
    // moved the slot to a.
    EXPECT_EQ(tracker.observe({player("a", Status::paused), player("b", Status::paused)}).owner,
              "org.mpris.MediaPlayer2.a")
        << "b came back, but it was forgotten when it left";
}
