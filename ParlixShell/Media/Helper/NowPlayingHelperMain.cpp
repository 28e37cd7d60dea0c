// parlix-nowplaying <parent-pid>: the now-playing helper the application starts (see
// NowPlayingHelper). Writes to standard output only; a closed output ends it.
#include "ParlixShell/Media/Helper/NowPlayingHelper.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Process.hpp"
#include "platform/core/StandardStreams.hpp"
#include "platform/media/MprisPlayers.hpp"

#include <cstdio>

namespace {

bool writeAll(std::string_view text) {
    try {
        platform::files::writeToStandardOutput(text);
        return true;
    } catch (const platform::PlatformError&) {
        return false;
    }
}

} // namespace

int main(int argc, char** argv) {
    auto parent = argc == 2 ? parlix::NowPlayingHelper::parentArgument(argv[1]) : std::nullopt;
    if (!parent) {
        std::fputs("usage: parlix-nowplaying <parent-pid>\n", stderr);
        return 2;
    }
    platform::process::ignoreBrokenPipe(); // a closed output shows as a failed write
    platform::media::MprisPlayers players;
    return parlix::NowPlayingHelper::run(
        {
            .players = players,
            .parentPid = [] { return platform::process::parentId(); },
            .write = writeAll,
            .sleeper = platform::Sleeper::system(),
        },
        *parent);
}
