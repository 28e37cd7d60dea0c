#pragma once

#include "platform/media/MediaPlayers.hpp"
#include "platform/media/NowPlayingReading.hpp"
#include "platform/media/NowPlayingTracker.hpp"

#include <optional>
#include <string>

namespace parlix {

// The session's now-playing state, read in process: whether media plays, whether some player
// owns the now-playing slot, and which one. Unknown (no value) when the players cannot be read;
// unknown never means "not playing". Main thread only (it remembers the last player it saw
// playing, see NowPlayingTracker).
class MediaWatch {
public:
    struct NowPlaying {
        bool hasOwner = false; // a player plays, has a current item, or is known
        bool playing = false;  // media plays now
        std::string owner;     // the owning player's name; empty when unknown
        bool operator==(const NowPlaying&) const = default;

        // The state of three read facts; hasOwner follows from them.
        static NowPlaying from(bool playing, bool hasItem, std::string owner);
        static NowPlaying from(const platform::media::NowPlayingReading& reading);
    };

    explicit MediaWatch(platform::media::MediaPlayers& players) : players_(players) {}

    // The state read now, or unknown.
    std::optional<NowPlaying> nativeState();

private:
    platform::media::MediaPlayers& players_;
    platform::media::NowPlayingTracker tracker_;
};

} // namespace parlix
