/*
 * Picks one player out of a reading and reports its state as the now-playing facts. observe() lets
 * choose() rank the players, then updates lastPlaying_, which choose() consults on the next
 * reading, so the result depends on the order of calls.
 */
#include "platform/media/NowPlayingTracker.hpp"

#include <algorithm>
#include <functional>

namespace platform::media {
namespace {

using Status = PlayerState::Status;

// The pointer refers into `players` and is valid only as long as that vector is unchanged.
const PlayerState* firstWhere(const std::vector<PlayerState>& players,
                              const std::function<bool(const PlayerState&)>& wanted) {
    auto found = std::find_if(players.begin(), players.end(), wanted);
    return found == players.end() ? nullptr : &*found;
}

} // namespace

const PlayerState* NowPlayingTracker::choose(const std::vector<PlayerState>& players) const {
    const auto* last = firstWhere(players, [&](const auto& p) { return p.name == lastPlaying_; });
    // With two players playing, the remembered one keeps the slot, so a second one starting does
    // not take it.
    if (last && last->status == Status::playing) return last;
    if (const auto* playing = firstWhere(players, [](const auto& p) { return p.status == Status::playing; }))
        return playing;
    // This holds even when the remembered player is stopped, and beats a paused player earlier in
    // the list.
    if (last) return last;
    if (const auto* paused = firstWhere(players, [](const auto& p) { return p.status == Status::paused; }))
        return paused;
    if (const auto* loaded = firstWhere(players, [](const auto& p) { return p.hasItem; })) return loaded;
    return players.empty() ? nullptr : &players.front();
}

NowPlayingReading NowPlayingTracker::observe(const std::vector<PlayerState>& players) {
    const auto* chosen = choose(players);
    if (!chosen) {
        lastPlaying_.clear();
        return {};
    }
    if (chosen->status == Status::playing) {
        lastPlaying_ = chosen->name;
    } else if (chosen->name != lastPlaying_) {
        // choose() would have returned the remembered player if it were listed. Forgetting it
        // means it gets no preference if it comes back.
        lastPlaying_.clear(); // the remembered player is gone
    }
    return {chosen->status == Status::playing, chosen->hasItem, chosen->name};
}

} // namespace platform::media
