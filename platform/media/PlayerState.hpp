#pragma once

#include <string>

namespace platform::media {

// What one media player on the desktop reports about itself.
struct PlayerState {
    enum class Status { playing, paused, stopped };

    std::string name;                // the player's bus name, e.g. "org.mpris.MediaPlayer2.vlc"
    Status status = Status::stopped; // a status the player does not report reads as stopped
    bool hasItem = false;            // a current track is loaded
    bool operator==(const PlayerState&) const = default;
};

} // namespace platform::media
