#pragma once

#include "platform/media/NowPlayingReading.hpp"
#include "platform/media/PlayerState.hpp"

#include <string>
#include <vector>

namespace platform::media {

// Decides which of several players is "the" now-playing player, as a desktop with a single
// now-playing slot would: a playing player; failing that the player that was playing most
// recently, while it is still there; then the first paused player, the first with an item, the
// first at all. It remembers the last player it saw playing, so a player paused a moment ago
// keeps the slot over others that sit idle. Not thread-safe: one owner calls observe().
class NowPlayingTracker {
public:
    // The now-playing facts for the players of one reading (in name order).
    NowPlayingReading observe(const std::vector<PlayerState>& players);

private:
    const PlayerState* choose(const std::vector<PlayerState>& players) const;

    std::string lastPlaying_;
};

} // namespace platform::media
