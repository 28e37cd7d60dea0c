/*
 * Runs work through a lane over a serial queue, under a clock that moves only when a test advances
 * it. Calls that must block go through BackgroundCall, so the test can go on and steer them, while
 * HeldWork keeps the lane occupied. Order matters: wait until the work has started or the caller
 * has read the clock, then advance the time, then open the gate and collect the ending.
 */
#include "ParlixShell/Engines/WatchedQueue.hpp"

#include "platform/dispatch/SerialQueue.hpp"
#include "tests/ParlixShell/BackgroundCall.hpp"
#include "tests/ParlixShell/ObservedClock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

using parlix::WatchedQueue;
using Ending = WatchedQueue::Ending;
using Counting = WatchedQueue::Counting;
using testsupport::BackgroundCall;

namespace {

// Work that blocks until the test opens it, and tells when it has started.
struct HeldWork {
    std::promise<void> startedSignal;
    std::shared_future<void> started = startedSignal.get_future().share();
    std::promise<void> gateSignal;
    std::shared_future<void> gate = gateSignal.get_future().share();
    std::atomic<bool> ran{false};

    // The closure keeps a pointer to this object, so the object must outlive the call. It can run
    // only once, because a second set_value on the same promise throws.
    std::function<void()> work() {
        return [this] {
            ran = true;
            startedSignal.set_value();
            gate.wait();
        };
    }
    void open() { gateSignal.set_value(); }
    // Waits (at most 10 s) for the work to start.
    bool hasStarted() const { return started.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
};

class WatchedQueueTest : public ::testing::Test {
protected:
    // The lane is built from the clock and the queue, so both are declared before it and destroyed
    // after it.
    testsupport::ObservedClock clock;
    platform::dispatch::SerialQueue queue{"watched-queue-test"};
    WatchedQueue lane{queue, clock};
};

} // namespace

TEST_F(WatchedQueueTest, TimeSpentBehindAnotherCallIsNotCharged) {
    HeldWork first, second;
    BackgroundCall<Ending> a([&] { return lane.run(1000, Counting::fromStart, first.work()); });
    ASSERT_TRUE(first.hasStarted());
    BackgroundCall<Ending> b([&] { return lane.run(240, Counting::fromStart, second.work()); });
    ASSERT_TRUE(clock.awaitReadsBy(b.id(), 2)) << "b is waiting";
    // 500 s is over b's limit of 240 but under a's 1000, so b survives only if its time in the
    // queue is left out.
    ASSERT_TRUE(clock.advanceSeenBy(500, b.id())) << "b has looked at the time while queued";
    first.open();
    EXPECT_EQ(a.get(), Ending::done);

    ASSERT_TRUE(second.hasStarted());
    ASSERT_TRUE(clock.advanceSeenBy(239, b.id()));
    second.open();
    EXPECT_EQ(b.get(), Ending::done) << "239 s after its start, although 739 s after it began to wait";
}

TEST_F(WatchedQueueTest, AnOverrunLeavesTheWorkRunningAndCallsBehindItGiveUpUnrun) {
    HeldWork hung;
    std::atomic<bool> behindRan{false};
    BackgroundCall<Ending> a([&] { return lane.run(240, Counting::fromStart, hung.work()); });
    ASSERT_TRUE(hung.hasStarted());
    BackgroundCall<Ending> b([&] { return lane.run(240, Counting::fromStart, [&] { behindRan = true; }); });
    ASSERT_TRUE(clock.awaitReadsBy(b.id(), 1));
    // Reaching the limit exactly already counts as overrun: 240 of 240 here, whereas 239 of 240
    // still ends as done in the test above.
    clock.advance(240);
    EXPECT_EQ(a.get(), Ending::overran);
    EXPECT_EQ(b.get(), Ending::stalled);
    EXPECT_EQ(lane.run(240, Counting::fromStart, [] {}), Ending::stalled) << "a new call gives up at once too";

    hung.open();
    // The queue is serial, so this empty block returns only after everything queued earlier has
    // had its turn. Without it the check of behindRan could come too early to prove anything.
    queue.sync([] {});
    EXPECT_FALSE(behindRan) << "work whose caller gave up before it started is dropped";
    EXPECT_EQ(lane.run(240, Counting::fromStart, [] {}), Ending::done) << "the lane works again once the call ends";
}

TEST_F(WatchedQueueTest, ALimitCountedFromTheWaitPassesInTheQueueAndItsWorkStillRuns) {
    HeldWork running;
    std::atomic<bool> laterRan{false};
    BackgroundCall<Ending> a([&] { return lane.run(1000, Counting::fromStart, running.work()); });
    ASSERT_TRUE(running.hasStarted());
    BackgroundCall<Ending> b([&] { return lane.run(10, Counting::fromWait, [&] { laterRan = true; }); });
    ASSERT_TRUE(clock.awaitReadsBy(b.id(), 1));
    // 10 s uses up b's whole limit but only a hundredth of a's, so b alone ends.
    clock.advance(10);
    EXPECT_EQ(b.get(), Ending::overran);
    running.open();
    EXPECT_EQ(a.get(), Ending::done);
    // Lets b's work, still queued behind a's, take its turn before laterRan is read.
    queue.sync([] {});
    EXPECT_TRUE(laterRan);
}

TEST_F(WatchedQueueTest, TheWorksErrorReachesItsCaller) {
    EXPECT_THROW(lane.run(240, Counting::fromStart, [] { throw std::runtime_error("broken"); }), std::runtime_error);
    // A throw must not leave the lane occupied, so the next call has to end normally.
    EXPECT_EQ(lane.run(240, Counting::fromStart, [] {}), Ending::done);
}
