#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/LocalizedError.hpp"
#include "platform/core/Sleeper.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace norvox {

// The package's one retry loop and its two error classifiers. Static members only; all are
// safe from any thread. The loop's waits go through sleeper(), which tests replace.
class RetryPolicy {
public:
    RetryPolicy() = delete;

    // A failure that carries the delay a server asked for (its Retry-After). The loop unwraps
    // it; callers of the loop never see it. what() is the underlying error's description.
    class RetryAfterHint : public platform::LocalizedError {
    public:
        RetryAfterHint(std::exception_ptr underlying, double retryAfter)
            : LocalizedError(platform::describe(underlying)), underlying_(std::move(underlying)),
              retryAfter_(retryAfter) {}
        const std::exception_ptr& underlying() const { return underlying_; }
        double retryAfter() const { return retryAfter_; } // seconds

    private:
        std::exception_ptr underlying_;
        double retryAfter_;
    };

    // Runs operation(attempt) for attempt 1, 2, ... up to maxAttempts while it fails with a
    // retryable error, waiting minBackoff x 2^(attempt-1) seconds (or the server's delay, at
    // most 30 s, when larger) on `sleeper` with one warning per retry. Throws the last error,
    // unwrapped from a RetryAfterHint; a cancellation of `token` during a wait throws
    // CancellationError.
    template <typename Operation>
    static auto withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                          Operation&& operation, const platform::CancellationToken& token, platform::Sleeper& sleeper)
        -> std::invoke_result_t<Operation&, int> {
        if (maxAttempts < 1) throw std::invalid_argument("withRetry needs at least one attempt");
        for (int attempt = 1;; ++attempt) {
            try {
                return operation(attempt);
            } catch (...) {
                waitBeforeRetry(std::current_exception(), attempt, maxAttempts, label, minBackoff, logger, token,
                                sleeper);
            }
        }
    }
    // The same, waiting on sleeper().
    template <typename Operation>
    static auto withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                          Operation&& operation,
                          const platform::CancellationToken& token = platform::CancellationToken::none())
        -> std::invoke_result_t<Operation&, int> {
        return withRetry(label, maxAttempts, minBackoff, logger, std::forward<Operation>(operation), token, sleeper());
    }

    // Transient faults worth another attempt: the listed URL errors (time-out, no
    // connection, host not found or unreachable, connection lost, lookup failure, secure
    // connection failure, resource unavailable), rate limits, stalls, invalid artifacts and
    // downloads that failed with an HTTP 5xx status.
    static bool isRetryable(const std::exception_ptr& error);
    // A cancellation: CancellationError, or a URL "cancelled" (-999) or user-cancelled
    // (3072) error anywhere along a chain of underlying platform errors.
    static bool isCancellation(const std::exception_ptr& error);

    // The process sleeper of retry waits (the standard hub's): the system's, unless a
    // SleeperOverride is alive.
    static platform::Sleeper& sleeper();

    // Routes retry waits to `sleeper` while it lives (for tests).
    class SleeperOverride {
    public:
        explicit SleeperOverride(platform::Sleeper& sleeper);
        ~SleeperOverride();
        SleeperOverride(const SleeperOverride&) = delete;
        SleeperOverride& operator=(const SleeperOverride&) = delete;

    private:
        platform::Sleeper* previous_;
    };

private:
    // Rethrows the working error when there is no further attempt; otherwise logs and waits.
    static void waitBeforeRetry(const std::exception_ptr& error, int attempt, int maxAttempts, const std::string& label,
                                double minBackoff, const AppLogger& logger, const platform::CancellationToken& token,
                                platform::Sleeper& sleeper);
};

} // namespace norvox
