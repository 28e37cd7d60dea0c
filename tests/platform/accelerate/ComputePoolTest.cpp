/*
 * Exercises a thread pool that splits a call into numbered parts and returns once they have ended.
 * The tests count parts with atomics or record thread numbers under a mutex, then check the totals
 * after parallelFor returns. They cover complete coverage of the parts, stable thread numbers,
 * exceptions, nested and concurrent calls, and the refusal of a zero thread count.
 */
#include "platform/accelerate/ComputePool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform::accelerate {
namespace {

TEST(ComputePool, RunsEveryPartOnceForEveryThreadCount) {
    for (int threads : {1, 2, 5}) {
        ComputePool pool(threads);
        // One counter per part: a value of exactly 1 rules out both skipped and repeated parts.
        std::vector<std::atomic<int>> runs(1000);
        pool.parallelFor(runs.size(), [&](std::size_t part) { runs[part].fetch_add(1); });
        for (const auto& r : runs)
            ASSERT_EQ(r.load(), 1) << threads << " threads";
    }
}

// Every thread keeps one number over many calls, and no two threads share one: per-thread
// scratch space indexed by the number is never written by two threads at once.
TEST(ComputePool, NumbersEachThreadTheSameInEveryCall) {
    constexpr int threads = 4;
    ComputePool pool(threads);
    std::mutex mutex;
    std::map<std::thread::id, std::set<int>> numbersOfThread;
    std::map<int, std::set<std::thread::id>> threadsOfNumber;
    for (int call = 0; call < 200; ++call) {
        pool.parallelFor(16, [&](std::size_t, int thread) {
            std::lock_guard lock(mutex);
            numbersOfThread[std::this_thread::get_id()].insert(thread);
            threadsOfNumber[thread].insert(std::this_thread::get_id());
        });
    }
    // The calling thread must have run parts itself, and only as number 0. Had it run none, the
    // lookup would create an empty set and the comparison would fail.
    EXPECT_EQ(numbersOfThread[std::this_thread::get_id()], std::set<int>{0});
    for (const auto& [thread, numbers] : numbersOfThread)
        EXPECT_EQ(numbers.size(), 1u);
    for (const auto& [number, ids] : threadsOfNumber) {
        EXPECT_GE(number, 0);
        EXPECT_LT(number, threads);
        EXPECT_EQ(ids.size(), 1u) << "number " << number;
    }
}

TEST(ComputePool, RethrowsAfterEveryPartEnded) {
    ComputePool pool(4);
    std::atomic<int> ended{0};
    EXPECT_THROW(pool.parallelFor(64,
                                  [&](std::size_t part) {
                                      // Counted before the throw, so failing parts are included.
                                      // Parts 3, 10, 17 and so on up to 59 throw, nine in all, yet
                                      // the other parts must still run and the caller gets one
                                      // exception.
                                      ended.fetch_add(1);
                                      if (part % 7 == 3) throw std::runtime_error("part failed");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(ended.load(), 64);
    // The pool is still usable after a failed call.
    std::atomic<int> again{0};
    pool.parallelFor(8, [&](std::size_t) { again.fetch_add(1); });
    EXPECT_EQ(again.load(), 8);
}

TEST(ComputePool, NestedAndConcurrentCallsFinish) {
    ComputePool pool(3);
    std::atomic<int> inner{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] {
            // Four outside threads share a pool of three, and each part calls the same pool again.
            // A pool that made a nested call wait for a free worker could hang here.
            for (int round = 0; round < 50; ++round)
                pool.parallelFor(4,
                                 [&](std::size_t) { pool.parallelFor(3, [&](std::size_t) { inner.fetch_add(1); }); });
        });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(inner.load(), 4 * 50 * 4 * 3);
}

TEST(ComputePool, RefusesNoThreads) { EXPECT_THROW(ComputePool(0), std::invalid_argument); }

} // namespace
} // namespace platform::accelerate
