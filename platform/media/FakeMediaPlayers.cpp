/*
 * Simulates media players with a list set by the test: send() records each command and, when it is
 * accepted, updates the status that players() returns next. One mutex guards all of it.
 */
#include "platform/media/FakeMediaPlayers.hpp"

#include <algorithm>

namespace platform::media {

void FakeMediaPlayers::setPlayers(std::optional<std::vector<PlayerState>> players) {
    std::lock_guard lock(mutex_);
    players_ = std::move(players);
}

void FakeMediaPlayers::setAccepting(bool accepting) {
    std::lock_guard lock(mutex_);
    accepting_ = accepting;
}

std::vector<FakeMediaPlayers::Sent> FakeMediaPlayers::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::optional<std::vector<PlayerState>> FakeMediaPlayers::players() {
    std::lock_guard lock(mutex_);
    return players_;
}

bool FakeMediaPlayers::send(const std::string& player, MediaCommand command) {
    std::lock_guard lock(mutex_);
    // Recorded before the checks, so sent() also shows refused commands and those naming unknown
    // players.
    sent_.push_back({player, command});
    if (!accepting_ || !players_) return false;
    auto found = std::find_if(players_->begin(), players_->end(), [&](const auto& p) { return p.name == player; });
    if (found == players_->end()) return false;
    found->status = command == MediaCommand::play ? PlayerState::Status::playing : PlayerState::Status::paused;
    return true;
}

} // namespace platform::media
