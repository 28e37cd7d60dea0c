#include "platform/whisper/StagedWork.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

using platform::accelerate::ComputePool;
using platform::whisper::StagedWork;

namespace {

// Stages whose parts read every output of the stage before, with closing steps that read the
// whole stage and feed the next, and steps by which each thread makes its own copy of a sum of
// the stage before for its parts of the next: any part running early, or on a thread whose copy
// is missing or stale, reads a value not yet written.
// `nested`: run from inside a part of the pool's own call, where the pool runs every thread's
// share one after another on a single thread.
std::vector<long> chain(int threads, bool nested = false) {
    constexpr int stages = 40;
    std::vector<std::vector<long>> values(stages);
    std::vector<long> closings;
    struct Copy {
        int stage = -1;
        long sum = 0;
    };
    std::vector<Copy> copies(static_cast<std::size_t>(threads)); // per worker
    std::atomic<int> missing{0};                                 // parts that found no copy of their stage
    std::atomic<int> ran{0};                                     // parts run, over every round
    int parts = 0, closingStages = 0;
    StagedWork work;
    long carried = 1;
    for (int s = 0; s < stages; ++s) {
        const auto stageParts = static_cast<std::size_t>(1 + (s * 7) % 13);
        parts += static_cast<int>(stageParts);
        values[static_cast<std::size_t>(s)].assign(stageParts, 0);
        const bool copied = s % 4 == 1;
        if (copied) {
            work.addForEachWorker([&, s](std::size_t worker) {
                copies[worker] = {s, std::accumulate(values[s - 1].begin(), values[s - 1].end(), 0L) % 1009};
            });
        }
        work.add(stageParts, [&, s, copied](std::size_t part, std::size_t worker) {
            ran.fetch_add(1, std::memory_order_relaxed);
            const long before = s == 0 ? 0 : std::accumulate(values[s - 1].begin(), values[s - 1].end(), 0L) % 1000003;
            long own = 0;
            if (copied && copies[worker].stage != s) missing.fetch_add(1, std::memory_order_relaxed);
            if (copied) own = copies[worker].sum;
            values[static_cast<std::size_t>(s)][part] = before * 31 + carried + static_cast<long>(part) + own;
        });
        if (s % 3 == 0) {
            ++closingStages;
            work.add([&, s] {
                carried = std::accumulate(values[s].begin(), values[s].end(), 0L) % 997;
                closings.push_back(carried);
            });
        }
    }
    ComputePool pool(threads);
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round) { // the same work runs again from the start
        if (nested) {
            pool.parallelFor(1, [&](std::size_t) { work.run(pool); });
        } else {
            work.run(pool);
        }
    }
    EXPECT_EQ(missing.load(), 0) << threads;
    // Every round runs every part and closing step once: no round takes the counts of the one before.
    EXPECT_EQ(ran.load(), rounds * parts) << threads;
    EXPECT_EQ(closings.size(), static_cast<std::size_t>(rounds * closingStages)) << threads;
    std::vector<long> result = closings;
    for (const auto& stage : values)
        result.insert(result.end(), stage.begin(), stage.end());
    return result;
}

} // namespace

TEST(StagedWork, StagesSeeEverythingBeforeThemOnAnyThreadCount) {
    const auto alone = chain(1);
    for (const int threads : {2, 3, 8})
        EXPECT_EQ(chain(threads), alone) << threads;
    EXPECT_EQ(chain(4, true), alone) << "one thread doing every thread's share";
}

TEST(StagedWork, AFailingPartSkipsTheRestAndRethrows) {
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        StagedWork work;
        std::vector<int> ran(3, 0);
        work.add(4, [&](std::size_t part, std::size_t) {
            if (part == 2) throw std::runtime_error("part 2");
        });
        work.add([&] { ran[0] = 1; });
        work.add(5, [&](std::size_t, std::size_t) { ran[1] = 1; });
        work.add([&] { ran[2] = 1; });
        ComputePool pool(threads);
        EXPECT_THROW(work.run(pool), std::runtime_error);
        EXPECT_EQ(ran, (std::vector<int>{0, 0, 0}));
    }
    StagedWork empty;
    EXPECT_THROW(empty.add(0, [](std::size_t, std::size_t) {}), std::invalid_argument);
}

TEST(StagedWork, AStepForEachWorkerNeedsAStageAfterIt) {
    StagedWork work;
    work.add(2, [](std::size_t, std::size_t) {});
    work.addForEachWorker([](std::size_t) {});
    ComputePool pool(2);
    EXPECT_THROW(work.run(pool), std::logic_error);
}

// A stage whose parts each need one part of the stage before, some of them made by another
// thread and slow to end, and some parts no later part needs; the stage after reads all of both.
// A part that started before its needed part ended, or a stage that ended before the one it
// followed, reads a value of the round before.
TEST(StagedWork, APartThatNeedsSomePartsWaitsForThemAndTheStageAfterForAll) {
    constexpr std::size_t parts = 24;
    for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        std::vector<int> made(parts), used(parts); // plain, so that a missing wait is also a race
        std::atomic<int> early{0};
        int round = 0;
        const auto slow = [](std::size_t part) {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::microseconds(part == 0 ? 800 : 200 * (part % 3));
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        // Part p of the second stage needs part 3 + 5p mod 21 of the first: no part needs the
        // first three (on eight threads, the range of the thread that runs part 0, the slowest).
        const auto needed = [](std::size_t part) { return 3 + 5 * part % (parts - 3); };
        StagedWork work;
        work.add(parts, [&](std::size_t part, std::size_t) {
            slow(part);
            made[part] = round;
        });
        work.add(
            parts,
            [&](std::size_t part, std::size_t) {
                if (made[needed(part)] != round) early.fetch_add(1);
                used[part] = round;
            },
            [&](std::size_t part) {
                return StagedWork::PartRange{needed(part), needed(part) + 1};
            });
        work.add(1, [&](std::size_t, std::size_t) {
            for (std::size_t p = 0; p < parts; ++p) {
                if (made[p] != round) early.fetch_add(1);
                if (used[p] != round) early.fetch_add(1);
            }
        });
        ComputePool pool(threads);
        for (round = 1; round <= 20; ++round)
            work.run(pool);
        EXPECT_EQ(early.load(), 0);
    }
}

TEST(StagedWork, AStageThatNeedsPartsNeedsAWholeStageBeforeWithNoClosingStep) {
    const auto body = [](std::size_t, std::size_t) {};
    const auto first = [](std::size_t part) { return StagedWork::PartRange{part, part + 1}; };
    StagedWork alone;
    EXPECT_THROW(alone.add(2, body, first), std::logic_error);
    StagedWork closed;
    closed.add(2, body);
    closed.add([] {});
    EXPECT_THROW(closed.add(2, body, first), std::logic_error);
    StagedWork led;
    led.add(2, body);
    led.addForEachWorker([](std::size_t) {});
    EXPECT_THROW(led.add(2, body, first), std::logic_error);
    StagedWork chained;
    chained.add(2, body);
    chained.add(2, body, first);
    EXPECT_THROW(chained.add(2, body, first), std::logic_error);
}
