/*
 * Polls the media players and writes a line for each reading for as long as the parent process id
 * matches the watched one.
 */
#include "ParlixShell/Media/Helper/NowPlayingHelper.hpp"

#include "platform/core/Json.hpp"
#include "platform/media/NowPlayingTracker.hpp"

#include <charconv>
#include <chrono>

namespace parlix {

std::string NowPlayingHelper::line(const std::optional<platform::media::NowPlayingReading>& reading) {
    // Keys in this order, no spaces: the bridge and anyone reading the log expect this shape.
    nlohmann::ordered_json event;
    event["available"] = reading.has_value();
    if (reading) {
        event["playing"] = reading->playing;
        event["hasItem"] = reading->hasItem;
        event["owner"] = reading->owner;
    }
    // Invalid UTF-8 in the owner's name is replaced, since the default strict handler would throw.
    return event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<long> NowPlayingHelper::parentArgument(std::string_view text) {
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses "12x" because parsing stops before the end, a number too large for long, and "0" or
    // "-5" as not positive.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

int NowPlayingHelper::run(const Dependencies& deps, long watched) {
    platform::media::NowPlayingTracker tracker;
    const auto pause =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(deps.interval));
    while (deps.parentPid() == watched) {
        auto players = deps.players.players();
        std::optional<platform::media::NowPlayingReading> reading;
        if (players) reading = tracker.observe(*players);
        // The line goes out before the reading is tested, so a failed read still reports itself
        // before the loop ends with 1.
        if (!deps.write(line(reading) + "\n") || !reading) return 1;
        deps.sleeper.sleepFor(pause, platform::CancellationToken::none());
    }
    return 0;
}

} // namespace parlix
