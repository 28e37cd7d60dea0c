#pragma once

#include "platform/core/FileSystem.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/RepeatingTimer.hpp"
#include "platform/net/DataDelegate.hpp"
#include "platform/net/DataTask.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norvox {

// Writes one transfer's body into its partial file chunk by chunk and watches it for stalls:
// a repeating timer on the shared watchdog queue cancels the transfer when fewer than
// `minStallBytes` arrive within a window of `stallWindow` seconds. One delegate per attempt.
// The session calls it on the transfer's worker thread, the watchdog on the watchdog queue
// and cancelAwaiting() runs on whichever thread cancels; all of them meet only in the state
// behind one lock, which is held while a chunk is written or the file closed but never while
// a callback, the log, a task cancellation or the completion runs. The completion is
// delivered exactly once.
class StreamingDownloadDelegate final : public platform::net::DataDelegate,
                                        public std::enable_shared_from_this<StreamingDownloadDelegate> {
public:
    // (bytes in the partial file so far, expected total or -1)
    using OnProgress = std::function<void(std::int64_t, std::int64_t)>;
    using OnResponse = std::function<void(const platform::net::HttpResponse&)>;
    using Completion = std::promise<platform::net::HttpResponse>;

    // `files` holds the partial file `destination` and must outlive the delegate. `onResponse`
    // sees every answer; for a 2xx answer it runs once the partial file is ready for the body
    // (emptied unless the answer resumes it), and not at all when that failed. With a listed
    // `expectedSize` (below 1: unknown) the file never grows past it, and a 206 must continue
    // at `resumeOffset` a file of that size, carrying the very validator the request's If-Range
    // sent: either fault fails the attempt with DownloadError::invalidArtifact.
    StreamingDownloadDelegate(platform::files::FileSystem& files, std::filesystem::path destination,
                              std::int64_t resumeOffset, std::int64_t expectedSize, std::string path,
                              std::int64_t minStallBytes, double stallWindow, OnProgress onProgress,
                              OnResponse onResponse);
    ~StreamingDownloadDelegate() override;

    // Stores the completion and the task (or, after an early cancellation, completes with a
    // cancellation at once and cancels the task) and arms the watchdog.
    void attach(Completion completion, platform::net::DataTask task);
    // One watchdog tick.
    void checkStall();
    // The awaiting caller was cancelled.
    void cancelAwaiting();

    platform::net::ResponseDisposition didReceiveResponse(platform::net::DataTask& task,
                                                          const platform::net::HttpResponse& response) override;
    void didReceiveData(platform::net::DataTask& task, std::span<const std::byte> data) override;
    void didComplete(platform::net::DataTask& task, std::exception_ptr error) override;

    // The serial queue "com.norvox.download.stall-watchdog" shared by every transfer, unless a
    // WatchdogQueueOverride is alive.
    static platform::dispatch::Queue& watchdogQueue();

    // Runs the watchdogs of transfers started while it lives on `queue` (for tests).
    class WatchdogQueueOverride {
    public:
        explicit WatchdogQueueOverride(platform::dispatch::Queue& queue);
        ~WatchdogQueueOverride();
        WatchdogQueueOverride(const WatchdogQueueOverride&) = delete;
        WatchdogQueueOverride& operator=(const WatchdogQueueOverride&) = delete;

    private:
        platform::dispatch::Queue* previous_;
    };

private:
    struct State {
        std::optional<Completion> completion;
        std::optional<platform::net::DataTask> task;
        std::unique_ptr<platform::files::File> file; // the partial file, open while the body arrives
        std::int64_t bytesWritten = 0;
        std::int64_t expectedTotal = -1;
        std::exception_ptr writeError;
        bool finished = false;
        std::unique_ptr<platform::dispatch::RepeatingTimer> watchdog;
        std::int64_t bytesAtWindowStart = 0;
        bool stalled = false;
        bool cancelled = false;
        std::optional<platform::net::HttpResponse> response;
    };

    void closeFileLocked();

    platform::files::FileSystem& files_;
    const std::filesystem::path destination_;
    const std::int64_t resumeOffset_;
    const std::int64_t expectedSize_;
    const std::string path_;
    const std::int64_t minStallBytes_;
    const double stallWindow_;
    const OnProgress onProgress_;
    const OnResponse onResponse_;
    std::mutex mutex_;
    State state_;
};

} // namespace norvox
