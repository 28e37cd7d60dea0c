#pragma once

#include "platform/media/MediaPlayers.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::media {

// The desktop's media players over D-Bus: every bus name under "org.mpris.MediaPlayer2." is a
// player; its PlaybackStatus and Metadata give the state, and Play and Pause go to that player
// alone. The bus is connected on first use, once: a bus that cannot be reached then stays
// unreachable for this object (players() absent, send() false). The session bus is never
// started on demand. Calls wait at most `callTimeoutMs` for a player's answer, so a hung player
// cannot hold the caller for long. Safe from any thread.
class MprisPlayers final : public MediaPlayers {
public:
    struct Options {
        // The bus address; absent: the session bus (DBUS_SESSION_BUS_ADDRESS, else the socket
        // "bus" in XDG_RUNTIME_DIR).
        std::optional<std::string> address;
        int callTimeoutMs = 500; // ms, per D-Bus call
    };

    static constexpr std::string_view namePrefix = "org.mpris.MediaPlayer2.";

    MprisPlayers();
    explicit MprisPlayers(Options options);
    ~MprisPlayers() override;
    MprisPlayers(const MprisPlayers&) = delete;
    MprisPlayers& operator=(const MprisPlayers&) = delete;

    std::optional<std::vector<PlayerState>> players() override;
    bool send(const std::string& player, MediaCommand command) override;

    // A valid bus name under namePrefix.
    static bool isPlayerName(const std::string& name);
    // The session bus address from the environment; absent when there is none.
    static std::optional<std::string> sessionBusAddress();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::media
