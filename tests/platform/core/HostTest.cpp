#include "platform/core/Host.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <thread>

namespace {

// A thread confined to some processors (as `taskset` confines a process) counts only those, so
// pools sized by the count do not oversubscribe the processors they may use.
TEST(HostTest, UsableProcessorsFollowTheAffinityMask) {
    const int all = platform::host::usableProcessorCount();
    ASSERT_GE(all, 1);
    EXPECT_LE(all, platform::host::onlineProcessorCount());

    cpu_set_t mask;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    int first = 0;
    while (!CPU_ISSET(first, &mask)) ++first;

    int confined = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0)
            confined = platform::host::usableProcessorCount();
    }).join();
    EXPECT_EQ(confined, 1);
}

} // namespace
