/*
 * Decides whether a failed attempt is repeated and how long to wait first. The retry loop passes
 * each failure to waitBeforeRetry, which unwraps a server's delay, asks isRetryable, and then
 * either rethrows, which ends the loop, or logs, sleeps and returns so that the next attempt runs.
 * The classifiers rethrow the stored exception to find its type.
 */
#include "Norvox/Hub/RetryPolicy.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/PlatformError.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>

namespace norvox {
namespace {

// Null selects the system sleeper. The pointer is not owned, so an installed sleeper must outlive
// its override.
std::atomic<platform::Sleeper*> sleeperOverride{nullptr};

bool isRetryableUrlCode(int code) {
    using namespace platform::UrlErrorCode;
    switch (code) {
    case timedOut:
    case cannotConnectToHost:
    case cannotFindHost:
    case networkConnectionLost:
    case notConnectedToInternet:
    case dnsLookupFailed:
    case secureConnectionFailed:
    case resourceUnavailable: return true;
    default: return false;
    }
}

// A 503 counts and a 404 does not; an underlying error of another type is no server error.
bool isHttpServerError(const std::exception_ptr& underlying) {
    if (!underlying) return false;
    try {
        std::rethrow_exception(underlying);
    } catch (const platform::PlatformError& error) {
        return error.domain() == "HTTP" && error.code() >= 500 && error.code() <= 599;
    } catch (...) {
        return false;
    }
}

// The delay in seconds before attempt k + 1.
double backoff(double minBackoff, int attempt, double hint, bool& fromServer) {
    // With minBackoff 1, attempt 3 gives 4 s: a hint of 10 raises it to 10, and a hint of 60 to
    // the cap of 30. At attempt 6 the base of 32 exceeds the cap and wins. On a tie the delay
    // counts as our own.
    double base = minBackoff * std::pow(2.0, attempt - 1);
    double server = std::min(hint, 30.0);
    fromServer = base < server;
    return base <= server ? server : base;
}

std::chrono::nanoseconds toNanoseconds(double seconds) {
    constexpr double limit = static_cast<double>(std::chrono::nanoseconds::max().count());
    // The largest count rounds up when stored as a double, so converting that double back would
    // overflow; at the limit the integer maximum is used instead. Negative delays become 0.
    double nanoseconds = std::clamp(seconds * 1e9, 0.0, limit);
    return std::chrono::nanoseconds(nanoseconds >= limit ? std::chrono::nanoseconds::max().count()
                                                         : static_cast<std::int64_t>(nanoseconds));
}

} // namespace

bool RetryPolicy::isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const platform::PlatformError& e) {
        return e.domain() == platform::ErrorDomain::url && isRetryableUrlCode(e.code());
    } catch (const DownloadError& e) {
        switch (e.errorCase()) {
        case DownloadError::Case::rateLimited:
        case DownloadError::Case::stalled:
        case DownloadError::Case::invalidArtifact: return true;
        case DownloadError::Case::downloadFailed: return isHttpServerError(e.underlying());
        default: return false;
        }
    } catch (...) {
        return false;
    }
}

bool RetryPolicy::isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return true;
    } catch (const platform::PlatformError& e) {
        // Remembers visited errors, so a chain that loops back on itself still ends.
        std::set<const platform::PlatformError*> seen;
        for (const platform::PlatformError* current = &e; current && seen.insert(current).second;
             current = current->underlying().get()) {
            if (current->is(platform::ErrorDomain::url, platform::UrlErrorCode::cancelled) ||
                current->is(platform::ErrorDomain::cocoa, platform::CocoaErrorCode::userCancelled)) {
                return true;
            }
        }
        return false;
    } catch (...) {
        return false;
    }
}

platform::Sleeper& RetryPolicy::sleeper() {
    if (auto* installed = sleeperOverride.load()) return *installed;
    return platform::Sleeper::system();
}

// Overrides nest like a stack: each restores the one it replaced, so they must end in reverse
// order of creation.
RetryPolicy::SleeperOverride::SleeperOverride(platform::Sleeper& sleeper) : previous_(sleeperOverride.load()) {
    sleeperOverride.store(&sleeper);
}

RetryPolicy::SleeperOverride::~SleeperOverride() { sleeperOverride.store(previous_); }

void RetryPolicy::waitBeforeRetry(const std::exception_ptr& error, int attempt, int maxAttempts,
                                  const std::string& label, double minBackoff, const AppLogger& logger,
                                  const platform::CancellationToken& token, platform::Sleeper& sleeper) {
    std::exception_ptr working = error;
    double hint = 0;
    try {
        std::rethrow_exception(error);
    } catch (const RetryAfterHint& wrapped) {
        // Unwrapped before the check, because isRetryable has no case for the wrapper and would
        // refuse it.
        working = wrapped.underlying();
        hint = wrapped.retryAfter();
    } catch (...) {
    }
    // The last attempt fails without a wait: with maxAttempts 3, a failure of attempt 3 is
    // rethrown at once.
    if (attempt >= maxAttempts || !isRetryable(working)) std::rethrow_exception(working);

    bool fromServer = false;
    double delay = backoff(minBackoff, attempt, hint, fromServer);
    logger.warning("Download attempt " + std::to_string(attempt) + " for " + label +
                   " failed: " + platform::describe(working) + ". Retrying in " + platform::decimalText(delay, 1) +
                   "s" + (fromServer ? " (server Retry-After)" : "") + ".");
    sleeper.sleepFor(toNanoseconds(delay), token);
}

} // namespace norvox
