#include "Norvox/Hub/RetryPolicy.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using norvox::DownloadError;
using norvox::RetryPolicy;
using platform::PlatformError;

namespace {

template <typename Error> std::exception_ptr wrap(Error error) { return std::make_exception_ptr(std::move(error)); }

std::exception_ptr retryable() { return wrap(DownloadError::stalled("f", 1)); }

class RetryPolicyTest : public ::testing::Test {
protected:
    platform::RecordingSleeper sleeper;
    RetryPolicy::SleeperOverride installed{sleeper};
    norvox::AppLogger logger{"DownloadUtils"};
    testsupport::LogCapture log;
};

} // namespace

TEST_F(RetryPolicyTest, RetriesWithDoublingBackoffUntilSuccess) {
    std::vector<int> attempts;
    auto result = RetryPolicy::withRetry("model.bin", 4, 1.5, logger, [&](int attempt) {
        attempts.push_back(attempt);
        if (attempt < 3) std::rethrow_exception(retryable());
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(sleeper.durations(), (std::vector<std::chrono::nanoseconds>{1500ms, 3000ms}));
    auto lines = log.messagesContaining("Download attempt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Download attempt 1 for model.bin failed: Download of f stalled (no meaningful progress for "
                        "1s); cancelled for retry.. Retrying in 1.5s.");
    EXPECT_NE(lines[1].find("Download attempt 2 for model.bin failed: "), std::string::npos);
    EXPECT_NE(lines[1].find("Retrying in 3.0s."), std::string::npos);
}

TEST_F(RetryPolicyTest, ServerDelaysAreCappedAndOnlyWinWhenLonger) {
    struct Case {
        double hint;
        int attempt; // the failing attempt
        double minBackoff;
        std::chrono::nanoseconds wait;
        bool suffix;
    };
    const Case cases[] = {
        {0.5, 1, 1, 1s, false},   {5, 1, 1, 5s, true},  {300, 1, 1, 30s, true},
        {300, 1, 40, 40s, false}, {2, 2, 1, 2s, false},
    };
    for (const auto& c : cases) {
        platform::RecordingSleeper local;
        RetryPolicy::SleeperOverride scoped(local);
        log.clear();
        int calls = 0;
        RetryPolicy::withRetry("f", c.attempt + 1, c.minBackoff, logger, [&](int attempt) {
            ++calls;
            if (attempt == c.attempt) {
                throw RetryPolicy::RetryAfterHint(wrap(DownloadError::rateLimited(503, "busy")), c.hint);
            }
            if (attempt < c.attempt) std::rethrow_exception(retryable());
            return 0;
        });
        ASSERT_FALSE(local.durations().empty());
        EXPECT_EQ(local.durations().back(), c.wait) << c.hint;
        auto lines = log.messagesContaining("Retrying in");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().ends_with("s (server Retry-After)."), c.suffix) << lines.back();
    }
}

TEST_F(RetryPolicyTest, TheLastOrANonRetryableErrorEndsTheLoopUnwrapped) {
    int calls = 0;
    try {
        RetryPolicy::withRetry("f", 2, 1, logger, [&](int) -> int {
            ++calls;
            throw RetryPolicy::RetryAfterHint(wrap(DownloadError::rateLimited(429, "slow down")), 3);
        });
        FAIL();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::rateLimited);
    }
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(sleeper.durations().size(), 1u);

    calls = 0;
    EXPECT_THROW(RetryPolicy::withRetry("f", 4, 1, logger,
                                        [&](int) -> int {
                                            ++calls;
                                            throw DownloadError::modelNotFound("x");
                                        }),
                 DownloadError);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.messagesContaining("Download attempt").size(), 1u);
    EXPECT_THROW(RetryPolicy::withRetry("f", 0, 1, logger, [](int) { return 0; }), std::invalid_argument);
}

TEST_F(RetryPolicyTest, ACancelledWaitEndsTheLoop) {
    platform::CancellationToken token;
    token.cancel();
    EXPECT_THROW(RetryPolicy::withRetry(
                     "f", 3, 1, logger, [&](int) -> int { std::rethrow_exception(retryable()); }, token),
                 platform::CancellationError);
}

TEST(RetryPolicyClassifierTest, RetryableErrors) {
    auto url = [](int code) { return wrap(PlatformError(platform::ErrorDomain::url, code)); };
    auto failed = [](std::string domain, int code) {
        return wrap(DownloadError::downloadFailed("f", wrap(PlatformError(std::move(domain), code))));
    };
    struct Case {
        std::exception_ptr error;
        bool retryable;
    };
    const Case cases[] = {
        {url(-1001), true},
        {url(-1003), true},
        {url(-1004), true},
        {url(-1005), true},
        {url(-1006), true},
        {url(-1008), true},
        {url(-1009), true},
        {url(-1200), true},
        {url(-999), false},
        {url(-1103), false},
        {wrap(DownloadError::rateLimited(429, "m")), true},
        {wrap(DownloadError::invalidArtifact("f", "r")), true},
        {retryable(), true},
        {failed("HTTP", 503), true},
        {failed("HTTP", 404), false},
        {failed("Other", 503), false},
        {wrap(DownloadError::networkDisabled("x")), false},
        {wrap(DownloadError::invalidResponse()), false},
        {wrap(RetryPolicy::RetryAfterHint(retryable(), 1)), false},
        {wrap(platform::CancellationError()), false},
        {wrap(std::runtime_error("other")), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(RetryPolicy::isRetryable(cases[i].error), cases[i].retryable) << platform::describe(cases[i].error);
    }
}

TEST(RetryPolicyClassifierTest, CancellationsAlongTheUnderlyingChain) {
    using platform::ErrorDomain::cocoa;
    using platform::ErrorDomain::url;
    auto cancelledUrl = std::make_shared<PlatformError>(url, -999);
    auto wrapped = std::make_shared<PlatformError>(cocoa, 256, PlatformError::UserInfo{}, cancelledUrl);
    EXPECT_TRUE(RetryPolicy::isCancellation(wrap(platform::CancellationError())));
    EXPECT_TRUE(RetryPolicy::isCancellation(wrap(*cancelledUrl)));
    EXPECT_TRUE(RetryPolicy::isCancellation(wrap(PlatformError(cocoa, 3072))));
    EXPECT_TRUE(RetryPolicy::isCancellation(wrap(PlatformError(platform::ErrorDomain::posix, 5, {}, wrapped))));
    EXPECT_FALSE(RetryPolicy::isCancellation(wrap(PlatformError(url, -1001))));
    EXPECT_FALSE(RetryPolicy::isCancellation(wrap(DownloadError::downloadFailed("f", wrap(*cancelledUrl)))));
    EXPECT_FALSE(RetryPolicy::isCancellation(wrap(RetryPolicy::RetryAfterHint(wrap(*cancelledUrl), 1))));
}
