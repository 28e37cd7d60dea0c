#pragma once

#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/RepeatingTimer.hpp"
#include "platform/net/DataDelegate.hpp"
#include "platform/net/DataTask.hpp"
#include "platform/net/Session.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norvox {

// Receives one page of a tree listing into memory, whatever its status, and watches it as the
// file downloads are watched: a repeating timer on the downloads' watchdog queue cancels the
// page when fewer than `minStallBytes` arrive within a window of `stallWindow` seconds, or once
// the queue's clock reaches the listing's `deadline`; a body past `maximumBytes` ends it too.
// A trickle of bytes therefore holds a listing no longer than the deadline. The session calls
// it on the transfer's thread and the watchdog ticks on its queue; they meet only in the state
// behind one lock, never held while a task is cancelled or the result delivered.
class ListingPageDelegate final : public platform::net::DataDelegate,
                                  public std::enable_shared_from_this<ListingPageDelegate> {
public:
    struct Limits {
        std::size_t maximumBytes;
        std::int64_t minStallBytes; // below 1: no stall check
        double stallWindow;         // seconds; also the period of the deadline check
        std::chrono::system_clock::time_point deadline;
    };

    ListingPageDelegate(platform::dispatch::Queue& watchdogQueue, Limits limits);

    // The page, or the error that ended it: DownloadError::stalled, the URL error "timed out"
    // past the deadline, "data length exceeds maximum" past the size, or the transfer's own.
    std::future<platform::net::Session::DataResult> result();
    // Arms the watchdog for `task` (not yet resumed).
    void watch(const platform::net::DataTask& task);
    // One watchdog tick.
    void check();

    platform::net::ResponseDisposition didReceiveResponse(platform::net::DataTask& task,
                                                          const platform::net::HttpResponse& response) override;
    void didReceiveData(platform::net::DataTask& task, std::span<const std::byte> data) override;
    void didComplete(platform::net::DataTask& task, std::exception_ptr error) override;

private:
    struct State {
        std::optional<platform::net::DataTask> task;
        std::unique_ptr<platform::dispatch::RepeatingTimer> watchdog;
        std::optional<platform::net::HttpResponse> response;
        std::vector<std::uint8_t> body;
        std::int64_t bytesAtWindowStart = 0;
        std::exception_ptr failure; // why the page was cancelled
        bool finished = false;
    };

    std::exception_ptr failureAtTick(const std::string& address);

    platform::dispatch::Queue& watchdogQueue_;
    const Limits limits_;
    std::promise<platform::net::Session::DataResult> promise_;
    std::mutex mutex_;
    State state_;
};

} // namespace norvox
