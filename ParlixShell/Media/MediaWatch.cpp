/*
 * Reads the players on request and turns the tracker's reading into a state with an owner flag.
 */
#include "ParlixShell/Media/MediaWatch.hpp"

namespace parlix {

MediaWatch::NowPlaying MediaWatch::NowPlaying::from(bool playing, bool hasItem, std::string owner) {
    // Playing without a name or item still counts: from(true, false, "") has an owner with an
    // empty name.
    bool owned = hasItem || !owner.empty() || playing;
    return {owned, playing, std::move(owner)};
}

MediaWatch::NowPlaying MediaWatch::NowPlaying::from(const platform::media::NowPlayingReading& reading) {
    return from(reading.playing, reading.hasItem, reading.owner);
}

std::optional<MediaWatch::NowPlaying> MediaWatch::nativeState() {
    auto players = players_.players();
    if (!players) return std::nullopt;
    return NowPlaying::from(tracker_.observe(*players));
}

} // namespace parlix
