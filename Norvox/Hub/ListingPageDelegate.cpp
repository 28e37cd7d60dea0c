/*
 * Gathers one page in memory and delivers it, or the reason it failed, through a promise. The
 * session's callbacks and the watchdog timer share state_ under mutex_. A size, stall or deadline
 * failure is first recorded there and then cancels the task; only didComplete fills the promise,
 * so the waiter hears of it once the task has ended.
 */
#include "Norvox/Hub/ListingPageDelegate.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "platform/core/PlatformError.hpp"

#include <algorithm>
#include <utility>

namespace norvox {

ListingPageDelegate::ListingPageDelegate(platform::dispatch::Queue& watchdogQueue, Limits limits)
    : watchdogQueue_(watchdogQueue), limits_(limits) {}

std::future<platform::net::Session::DataResult> ListingPageDelegate::result() { return promise_.get_future(); }

void ListingPageDelegate::watch(const platform::net::DataTask& task) {
    // Without a stall window the deadline alone is watched, once it is due.
    const auto untilDeadline =
        std::chrono::duration<double>(limits_.deadline - watchdogQueue_.clock().now()).count();
    // The lower bound of 1 ms keeps the period positive when the deadline has already passed.
    const double period = limits_.stallWindow > 0 ? limits_.stallWindow : std::max(untilDeadline, 0.001);
    // The delegate owns the timer, so a strong pointer in the timer's closure would keep both
    // alive in a cycle. The delegate must itself be held by a shared_ptr, or the weak pointer is
    // empty and no check runs.
    std::weak_ptr<ListingPageDelegate> weak = weak_from_this();
    auto timer = std::make_unique<platform::dispatch::RepeatingTimer>(watchdogQueue_, period, [weak] {
        if (auto delegate = weak.lock()) delegate->check();
    });
    std::lock_guard lock(mutex_);
    state_.task = task;
    // The task may have completed before this point; storing the timer then would leave it
    // running, as didComplete has already done its cleanup.
    if (state_.finished) {
        timer->cancel();
    } else {
        state_.watchdog = std::move(timer);
    }
}

// Called with mutex_ held. The deadline is tested first, so it applies even when stall detection
// is turned off.
std::exception_ptr ListingPageDelegate::failureAtTick(const std::string& address) {
    if (watchdogQueue_.clock().now() >= limits_.deadline) {
        return std::make_exception_ptr(platform::PlatformError::url(
            platform::UrlErrorCode::timedOut,
            "The listing did not finish within its time limit; cancelled at " + address, address));
    }
    if (limits_.minStallBytes < 1 || limits_.stallWindow <= 0) return nullptr;
    const auto received = static_cast<std::int64_t>(state_.body.size());
    // Measures one window and starts the next: going from 1000 to 1500 bytes gives 500, a stall if
    // the minimum is 1024, and the next window counts from 1500.
    const auto delta = received - std::exchange(state_.bytesAtWindowStart, received);
    if (delta >= limits_.minStallBytes) return nullptr;
    return std::make_exception_ptr(DownloadError::listingStalled(address, limits_.stallWindow));
}

void ListingPageDelegate::check() {
    std::optional<platform::net::DataTask> task;
    {
        std::lock_guard lock(mutex_);
        if (state_.finished || state_.failure || !state_.task) return;
        state_.failure = failureAtTick(state_.task->originalRequest().url.absoluteString());
        if (!state_.failure) return;
        task = state_.task;
    }
    // Cancelled from a copy after the lock is released, because the completion that follows takes
    // the same mutex.
    task->cancel();
}

platform::net::ResponseDisposition ListingPageDelegate::didReceiveResponse(platform::net::DataTask&,
                                                                           const platform::net::HttpResponse& response) {
    std::lock_guard lock(mutex_);
    state_.response = response;
    return platform::net::ResponseDisposition::allow;
}

void ListingPageDelegate::didReceiveData(platform::net::DataTask& task, std::span<const std::byte> data) {
    {
        std::lock_guard lock(mutex_);
        if (state_.failure) return;
        // Written as a subtraction so that it cannot overflow; the body never exceeds the maximum,
        // so it cannot wrap either. With a maximum of 64 MiB and 60 stored, a chunk of 4 MiB fits,
        // while one byte more fails and none of that chunk is kept.
        if (data.size() <= limits_.maximumBytes - state_.body.size()) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
            state_.body.insert(state_.body.end(), bytes, bytes + data.size());
            return;
        }
        const auto address = task.originalRequest().url.absoluteString();
        state_.failure = std::make_exception_ptr(platform::PlatformError::url(
            platform::UrlErrorCode::dataLengthExceedsMaximum,
            "The listing page " + address + " exceeds the maximum size of " + std::to_string(limits_.maximumBytes) +
                " bytes",
            address));
    }
    task.cancel();
}

void ListingPageDelegate::didComplete(platform::net::DataTask&, std::exception_ptr error) {
    std::exception_ptr failure;
    std::optional<platform::net::HttpResponse> response;
    std::vector<std::uint8_t> body;
    {
        std::lock_guard lock(mutex_);
        if (state_.watchdog) {
            state_.watchdog->cancel();
            state_.watchdog.reset();
        }
        // A promise can be filled only once, so a second completion stops here.
        if (state_.finished) return;
        state_.finished = true;
        state_.task.reset();
        failure = state_.failure;
        response = std::move(state_.response);
        body = std::move(state_.body);
    }
    // The recorded failure goes before `error`, which after a cancel would tell only of the
    // cancellation and hide its cause.
    if (failure) {
        promise_.set_exception(failure);
    } else if (error) {
        promise_.set_exception(error);
    } else if (response) {
        promise_.set_value({std::move(body), std::move(*response)});
    } else {
        promise_.set_exception(std::make_exception_ptr(DownloadError::invalidResponse()));
    }
}

} // namespace norvox
