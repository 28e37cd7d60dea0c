/*
 * Drives ManualQueue and RepeatingTimer by hand. Due blocks run inside advance, on the test's own
 * thread, while it moves the ManualClock forward. The tests can therefore state exact times and
 * read plain vectors right after advancing, with no waiting or locking.
 */
#include "platform/dispatch/ManualQueue.hpp"
#include "platform/dispatch/RepeatingTimer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace platform::dispatch;

TEST(ManualQueue, DelayedWorkRunsInDeadlineOrderAndCancelledWorkNever) {
    ManualClock clock;
    ManualQueue queue(clock);
    std::vector<std::string> ran;
    queue.postAfter(0.35, [&] { ran.push_back("0.35@" + std::to_string(clock.uptime())); });
    queue.postAfter(0.34, [&] { ran.push_back("0.34"); });
    auto cancelled = queue.postAfter(0.1, [&] { ran.push_back("cancelled"); });
    cancelled->cancel();
    queue.post([&] { ran.push_back("now"); });

    queue.advance(0.3);
    EXPECT_EQ(ran, std::vector<std::string>{"now"});
    queue.advance(0.05);
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[1], "0.34");
    // to_string prints six decimals, so the entry is cut after nine characters; it matches when
    // the clock read 0.35 as the block ran.
    EXPECT_EQ(ran[2].substr(0, 9), "0.35@0.35");
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(ManualQueue, EqualDeadlinesKeepPostingOrderAndNestedPostsRun) {
    ManualClock clock;
    ManualQueue queue(clock);
    std::vector<int> ran;
    queue.postAfter(1, [&] {
        ran.push_back(1);
        // Posted while the clock stands at 1, behind the block already waiting for that deadline,
        // so it runs last but within the same advance.
        queue.post([&] { ran.push_back(3); });
    });
    queue.postAfter(1, [&] { ran.push_back(2); });
    queue.advance(1);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(RepeatingTimer, TicksOnScheduleUntilCancelled) {
    ManualClock clock;
    ManualQueue queue(clock);
    std::vector<double> ticks;
    // Deadlines fall at 1/30, 2/30 and 3/30, so advancing 0.1 gives three ticks, the first after
    // one full period.
    auto timer = std::make_unique<RepeatingTimer>(queue, 1.0 / 30, [&] { ticks.push_back(clock.uptime()); });
    queue.advance(0.1);
    ASSERT_EQ(ticks.size(), 3u);
    EXPECT_NEAR(ticks[2], 0.1, 1e-9);
    timer->cancel();
    queue.advance(1);
    EXPECT_EQ(ticks.size(), 3u);
}

TEST(RepeatingTimer, CancelFromInsideATickStopsIt) {
    ManualClock clock;
    ManualQueue queue(clock);
    int ticks = 0;
    RepeatingTimer* self = nullptr;
    RepeatingTimer timer(queue, 0.5, [&] {
        if (++ticks == 2) self->cancel();
    });
    // Set before the first advance, so the pointer is valid by the tick that uses it.
    self = &timer;
    queue.advance(5);
    EXPECT_EQ(ticks, 2);
}
