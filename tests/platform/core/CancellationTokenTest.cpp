/*
 * Checks how cancellation reaches handlers, child tokens and sleeping threads. A cancelled token
 * runs its registered handlers and makes throwIfCancelled and the sleepers throw
 * CancellationError.
 */
#include "platform/core/CancellationError.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/Sleeper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

TEST(CancellationToken, HandlersRunOnceAndRegistrationsUnregister) {
    CancellationToken token;
    int ran = 0;
    int dropped = 0;
    // The registration must be held in a variable, since destroying it unregisters the handler.
    auto kept = token.onCancel([&] { ++ran; });
    {
        // This registration ends with the scope, before cancel, so its handler must not run.
        auto gone = token.onCancel([&] { ++dropped; });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_THROW(token.throwIfCancelled(), CancellationError);

    int late = 0;
    // On a token that is already cancelled the handler runs during registration.
    auto immediately = token.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
    CancellationToken parent;
    auto child = parent.child();
    auto sibling = parent.child();
    child.cancel();
    EXPECT_FALSE(parent.isCancelled());
    EXPECT_FALSE(sibling.isCancelled());
    parent.cancel();
    EXPECT_TRUE(sibling.isCancelled());
    EXPECT_TRUE(parent.child().isCancelled());
}

TEST(CancellationToken, NoneCannotBeCancelled) {
    // The shared none token ignores cancel; otherwise one caller could cancel all its users.
    CancellationToken::none().cancel();
    EXPECT_FALSE(CancellationToken::none().isCancelled());
}

TEST(Sleeper, SystemSleeperWakesOnCancel) {
    CancellationToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Sleeper::system().sleepFor(60s, token), CancellationError);
    // Far above the 20 ms delay yet well below the 60 s sleep, so a slow machine still passes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    canceller.join();
}

TEST(Sleeper, RecordingSleeperRecordsWithoutWaiting) {
    RecordingSleeper sleeper;
    sleeper.sleepFor(2s, CancellationToken::none());
    sleeper.sleepFor(4s, CancellationToken::none());
    EXPECT_EQ(sleeper.durations(), (std::vector<std::chrono::nanoseconds>{2s, 4s}));
    CancellationToken cancelled;
    // A recording sleeper does not wait, but it still honours cancellation.
    cancelled.cancel();
    EXPECT_THROW(sleeper.sleepFor(1s, cancelled), CancellationError);
}
