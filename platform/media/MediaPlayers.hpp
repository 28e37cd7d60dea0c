#pragma once

#include "platform/media/MediaCommand.hpp"
#include "platform/media/PlayerState.hpp"

#include <optional>
#include <string>
#include <vector>

namespace platform::media {

// The media players of the desktop session: their states, and transport commands sent to one
// of them by name. Implementations are safe to call from any thread.
class MediaPlayers {
public:
    virtual ~MediaPlayers() = default;

    // Every player, in name order; absent when the players cannot be read at all (no session
    // bus). A player that disappears while it is being read is left out.
    virtual std::optional<std::vector<PlayerState>> players() = 0;
    // Sends `command` to the player with this name; true when the player accepted it. Names
    // that are not player names are refused without contacting anyone.
    virtual bool send(const std::string& player, MediaCommand command) = 0;
};

} // namespace platform::media
