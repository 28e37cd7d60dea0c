#pragma once

#include <string>

namespace platform::media {

// The three facts about the session's now-playing player: whether media plays, whether a
// current item is loaded, and which player it is (empty when no player is there).
struct NowPlayingReading {
    bool playing = false;
    bool hasItem = false;
    std::string owner;
    bool operator==(const NowPlayingReading&) const = default;
};

} // namespace platform::media
