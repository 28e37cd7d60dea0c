/*
 * Exercises SerialQueue and Semaphore with real threads and real time, so results cross threads
 * through sync, atomics or a semaphore. The 10-second waits are upper limits that end as soon as
 * the signal comes, while the hundredths of a second are delays that really pass.
 */
#include "platform/dispatch/Semaphore.hpp"
#include "platform/dispatch/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace platform::dispatch;

TEST(SerialQueue, RunsInPostingOrderOneAtATime) {
    std::vector<int> order;
    std::atomic<int> inside{0};
    bool overlapped = false;
    {
        SerialQueue queue("test.serial");
        for (int i = 0; i < 200; ++i) {
            queue.post([&, i] {
                // fetch_add returns the count before adding, so anything but 0 means another block
                // was still inside.
                if (inside.fetch_add(1) != 0) overlapped = true;
                order.push_back(i);
                inside.fetch_sub(1);
            });
        }
        queue.sync([] {});
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueue, SyncFromTheQueueRunsInlineAndRethrows) {
    SerialQueue queue("test.sync");
    bool nested = false;
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        // The queue is busy with the outer block here, so a sync that queued its block and waited
        // would never return.
        queue.sync([&] { nested = true; });
    });
    EXPECT_TRUE(nested);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    queue.sync([] {}); // still alive after a throwing block
}

TEST(SerialQueue, DelayedWorkAndCancellation) {
    SerialQueue queue("test.delay");
    Semaphore done;
    std::atomic<bool> cancelledRan{false};
    auto cancelled = queue.postAfter(0.01, [&] { cancelledRan = true; });
    cancelled->cancel();
    // Due later than the cancelled block's 0.01, so by the time this signals, that block would
    // have had its turn.
    queue.postAfter(0.02, [&] { done.signal(); });
    EXPECT_TRUE(done.waitFor(10));
    EXPECT_FALSE(cancelledRan);
}

TEST(Semaphore, TimedWaitExpiresWithoutSignal) {
    Semaphore semaphore;
    EXPECT_FALSE(semaphore.waitFor(0.01));
    std::thread signaller([&] { semaphore.signal(); });
    EXPECT_TRUE(semaphore.waitFor(10));
    signaller.join();
}
