#pragma once

#include "platform/core/Sleeper.hpp"
#include "platform/media/MediaPlayers.hpp"
#include "platform/media/NowPlayingReading.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace parlix {

// The work of the now-playing helper program (parlix-nowplaying <parent-pid>): while its parent
// is the process it was started for, it reads the session's now-playing state and writes it as
// one compact JSON line every 0.35 s, {"available":true,"playing":..,"hasItem":..,"owner":".."},
// or {"available":false} when the players cannot be read. It therefore ends by itself within
// one interval of the application's end, a crash included. Not thread-safe; one run per process.
class NowPlayingHelper {
public:
    struct Dependencies {
        platform::media::MediaPlayers& players;
        std::function<long()> parentPid;             // the current parent's process id
        std::function<bool(std::string_view)> write; // writes one line; false: nobody reads any more
        platform::Sleeper& sleeper;
        double interval = 0.35; // s between lines
    };

    // Writes lines while the parent is `watched`. Returns the exit status: 0 when the parent is
    // gone; 1 when the players could not be read (after saying so, so that the application
    // starts a fresh helper, which connects anew) or the output is closed.
    static int run(const Dependencies& dependencies, long watched);

    // The line for a reading; without one, the "not available" line. No line feed.
    static std::string line(const std::optional<platform::media::NowPlayingReading>& reading);
    // The parent id given on the command line: a positive decimal number and nothing else.
    static std::optional<long> parentArgument(std::string_view text);
};

} // namespace parlix
