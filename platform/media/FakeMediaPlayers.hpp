#pragma once

#include "platform/media/MediaPlayers.hpp"

#include <mutex>
#include <utility>

namespace platform::media {

// Media players for tests: the test sets the players (or makes them unreadable) and sees the
// commands sent. An accepted command changes the named player's status as a real player would.
// Safe from any thread.
class FakeMediaPlayers final : public MediaPlayers {
public:
    struct Sent {
        std::string player;
        MediaCommand command;
        bool operator==(const Sent&) const = default;
    };

    void setPlayers(std::optional<std::vector<PlayerState>> players);
    // When false, every command is refused and nothing changes.
    void setAccepting(bool accepting);
    std::vector<Sent> sent() const;

    std::optional<std::vector<PlayerState>> players() override;
    bool send(const std::string& player, MediaCommand command) override;

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<PlayerState>> players_ = std::vector<PlayerState>{};
    bool accepting_ = true;
    std::vector<Sent> sent_;
};

} // namespace platform::media
