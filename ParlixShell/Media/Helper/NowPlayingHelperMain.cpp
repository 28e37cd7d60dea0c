// parlix-nowplaying <parent-pid>: the now-playing helper the application starts (see
// NowPlayingHelper). Writes to standard output only; a closed output ends it.
#include "ParlixShell/Media/Helper/NowPlayingHelper.hpp"
#include "platform/media/MprisPlayers.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

bool writeAll(std::string_view text) {
    while (!text.empty()) {
        auto written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    auto parent = argc == 2 ? parlix::NowPlayingHelper::parentArgument(argv[1]) : std::nullopt;
    if (!parent) {
        std::fputs("usage: parlix-nowplaying <parent-pid>\n", stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN); // a closed output shows as a failed write
    platform::media::MprisPlayers players;
    return parlix::NowPlayingHelper::run(
        {
            .players = players,
            .parentPid = [] { return static_cast<long>(::getppid()); },
            .write = writeAll,
            .sleeper = platform::Sleeper::system(),
        },
        *parent);
}
