#pragma once

#include "ParlixShell/Media/MediaWatch.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/media/ChildProcess.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace parlix {

// The now-playing state as reported by the now-playing helper, a child process that prints the
// state as one JSON line every 0.35 s and ends by itself once this process is gone. The bridge
// starts the helper when it is created, keeps the latest decoded line with its time of arrival,
// and restarts the helper 2.0 s after it ends or fails to start, until stop(). A state older
// than 2.0 s counts as unknown.
//
// Threads: snapshot() may be called from any thread; the latest state and its time are guarded
// by one mutex. Starting, restarting, parsing and stopping run on the bridge queue; the child's
// handlers only hand work to it and hold the bridge weakly.
class MediaRemoteBridge {
public:
    struct Dependencies {
        platform::media::ProcessLauncher& launcher;
        std::filesystem::path helper = helperBesideExecutable(); // the now-playing helper program
        // Runs start, restart, parsing and stop; its clock gives the uptime. Null: a serial
        // queue of the bridge's own, labelled "pro.tovrek.parlix.media-state".
        platform::dispatch::Queue* queue = nullptr;
        long parentPid = 0;              // the process the helper watches; 0: this process
        double freshness = 2.0;          // s, how long a stored state counts
        double restartDelay = 2.0;       // s, from the helper's end to its restart
        std::size_t maxUnparsed = 32768; // bytes of output without a line feed kept
    };

    static constexpr std::size_t maxOwnerBytes = 512;
    static constexpr const char* queueLabel = "pro.tovrek.parlix.media-state";
    static constexpr const char* helperName = "parlix-nowplaying";

    explicit MediaRemoteBridge(Dependencies dependencies);
    // Stops the bridge (see stop()).
    ~MediaRemoteBridge();
    MediaRemoteBridge(const MediaRemoteBridge&) = delete;
    MediaRemoteBridge& operator=(const MediaRemoteBridge&) = delete;

    // The latest state if it arrived at most `freshness` seconds ago, else unknown.
    std::optional<MediaWatch::NowPlaying> snapshot() const;
    // Ends the helper and forgets the state, for good: nothing is started again. Waits for the
    // bridge queue.
    void stop();

    // One output line (without its line feed) as a state; unknown when it is not a valid state
    // line, says the state is not available, lacks a field or names an owner longer than
    // maxOwnerBytes bytes.
    static std::optional<MediaWatch::NowPlaying> decode(std::string_view line);
    // The helper installed beside this program's executable.
    static std::filesystem::path helperBesideExecutable();

    struct Core;

private:
    std::unique_ptr<platform::dispatch::Queue> ownQueue_;
    std::shared_ptr<Core> core_;
};

} // namespace parlix
