#include "platform/whisper/StagedWork.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace platform::whisper {
namespace {

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until done() holds: spinning, since a stage is a few microseconds, then yielding, since
// the part it waits for may have lost its processor.
template <typename Done> void waitUntil(const Done& done) {
    for (unsigned spins = 0; !done(); ++spins) {
        if (spins < 16384) {
            cpuRelax();
        } else {
            std::this_thread::yield();
        }
    }
}

// A count `count` as written in run `run`.
std::uint64_t counted(std::uint32_t run, std::size_t count) { return std::uint64_t{run} << 32 | count; }

// The count `value` holds for run `run`: 0 if an earlier run wrote it.
std::size_t countOf(std::uint64_t value, std::uint32_t run) {
    return value >> 32 == run ? static_cast<std::size_t>(value & 0xFFFFFFFFu) : 0;
}

// Counts one more of the `size` things `counter` counts in run `run` (a range's parts, a stage's
// closing): the count before, or `size` when all were counted already.
std::size_t takeOne(std::atomic<std::uint64_t>& counter, std::uint32_t run, std::size_t size) {
    std::uint64_t seen = counter.load(std::memory_order_relaxed);
    for (std::size_t count; (count = countOf(seen, run)) < size;) {
        if (counter.compare_exchange_weak(seen, counted(run, count + 1), std::memory_order_relaxed)) return count;
    }
    return size;
}

// Adds `add` to the count `counter` holds for run `run`, with `order`.
void addCount(std::atomic<std::uint64_t>& counter, std::uint32_t run, std::size_t add, std::memory_order order) {
    std::uint64_t seen = counter.load(std::memory_order_relaxed);
    while (!counter.compare_exchange_weak(seen, counted(run, countOf(seen, run) + add), order,
                                          std::memory_order_relaxed)) {
    }
}

} // namespace

void StagedWork::add(std::size_t parts, Body body) {
    if (parts == 0) throw std::invalid_argument("a stage needs at least one part");
    if (parts > 0xFFFFFFFFu) throw std::invalid_argument("a stage's parts are counted in 32 bits");
    stages_.push_back({parts, std::move(body), {}, std::move(pending_), {}});
    pending_.clear();
}

void StagedWork::add(std::size_t parts, Body body, Needs needs) {
    if (stages_.empty()) throw std::logic_error("a stage that needs parts of the stage before needs one");
    if (!stages_.back().closing.empty()) throw std::logic_error("the parts needed end before the closing steps");
    if (stages_.back().needs) throw std::logic_error("the stage before must wait for the whole stage before it");
    if (!pending_.empty()) throw std::logic_error("a step for each worker would read the stage before unended");
    add(parts, std::move(body));
    stages_.back().needs = std::move(needs);
}

void StagedWork::add(std::function<void()> step) {
    if (stages_.empty()) {
        add(1, [step = std::move(step)](std::size_t, std::size_t) { step(); });
    } else {
        stages_.back().closing.push_back(std::move(step));
    }
}

void StagedWork::addForEachWorker(WorkerStep step) { pending_.push_back(std::move(step)); }

void StagedWork::run(accelerate::ComputePool& pool) {
    if (!pending_.empty()) throw std::logic_error("a step for each worker needs a stage after it");
    if (stages_.empty()) return;
    const auto threads = static_cast<std::size_t>(pool.threadCount());
    // Per stage: one range per thread, then one whose `ended` tells the closing steps' state:
    // 0 not run, 1 being run by one thread, 2 run.
    const std::size_t perStage = threads + 1;
    const std::size_t needed = stages_.size() * perStage;
    if (++run_ == 0) { // the run numbers wrapped: no count may look like this run's
        ranges_.reset();
        rangeCount_ = 0;
        run_ = 1;
    }
    if (rangeCount_ < needed) {
        ranges_ = std::make_unique<Range[]>(needed); // published by the pool call
        rangeCount_ = needed;
    }
    const std::uint32_t run = run_;
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;

    // Runs a body or a step unless one has failed; keeps the first exception.
    const auto guarded = [&](const auto& run) {
        if (failed.load(std::memory_order_relaxed)) return;
        try {
            run();
        } catch (...) {
            std::lock_guard lock(errorMutex);
            if (!error) error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    };
    // Thread t's range of stage s is parts [parts * t / threads, parts * (t + 1) / threads).
    const auto first = [&](std::size_t s, std::size_t t) { return stages_[s].parts * t / threads; };
    // Whether every part of stage s has ended; with acquire, so the caller then sees their writes.
    const auto ended = [&](std::size_t s) {
        const Range* range = ranges_.get() + s * perStage;
        for (std::size_t t = 0; t < threads; ++t) {
            if (countOf(range[t].ended.load(std::memory_order_acquire), run) != first(s, t + 1) - first(s, t))
                return false;
        }
        return true;
    };
    // Waits until the parts [needed.first, needed.last) of stage s have ended: until every range
    // that holds one of them has (with acquire, as ended).
    const auto awaitParts = [&](std::size_t s, StagedWork::PartRange needed) {
        const Range* range = ranges_.get() + s * perStage;
        for (std::size_t t = 0; t < threads; ++t) {
            const std::size_t begin = first(s, t), end = first(s, t + 1);
            if (begin >= needed.last || end <= needed.first || begin == end) continue;
            waitUntil([&] { return countOf(range[t].ended.load(std::memory_order_acquire), run) == end - begin; });
        }
    };
    // Waits until stage s has ended and its closing steps have run. The first thread to see the
    // stage ended runs them and marks that with release; the others wait for the mark.
    const auto awaitStage = [&](std::size_t s) {
        waitUntil([&] { return ended(s); });
        if (stages_[s].closing.empty()) return;
        auto& closed = ranges_[s * perStage + threads].ended;
        if (takeOne(closed, run, 1) == 0) {
            for (const auto& step : stages_[s].closing)
                guarded(step);
            closed.store(counted(run, 2), std::memory_order_release);
        }
        waitUntil([&] { return countOf(closed.load(std::memory_order_acquire), run) == 2; });
    };
    // Waits until stage s and every stage before it have ended: a stage whose parts need only
    // some parts of the stage before can end before it.
    const auto awaitEnd = [&](std::size_t s) {
        if (stages_[s].needs) awaitStage(s - 1);
        awaitStage(s);
    };
    const auto worker = [&](std::size_t self) {
        for (std::size_t s = 0; s < stages_.size(); ++s) {
            const auto& current = stages_[s];
            if (s > 0 && !current.needs) awaitEnd(s - 1);
            Range* const range = ranges_.get() + s * perStage;
            // The leading steps run once a part is taken: until it ends, the stage cannot end,
            // so what they read stays as the stages before left it.
            bool led = false;
            // Runs the parts of thread t's range not yet taken, then counts them as ended (with
            // release: a thread that sees the count sees the parts' writes).
            const auto take = [&](std::size_t t) {
                const std::size_t begin = first(s, t), size = first(s, t + 1) - begin;
                std::size_t ran = 0;
                for (std::size_t i; (i = takeOne(range[t].taken, run, size)) < size;) {
                    if (!led) {
                        for (const auto& step : current.leading)
                            guarded([&] { step(self); });
                        led = true;
                    }
                    guarded([&] {
                        if (current.needs) awaitParts(s - 1, current.needs(begin + i));
                        current.body(begin + i, self);
                    });
                    ++ran;
                }
                if (ran > 0) addCount(range[t].ended, run, ran, std::memory_order_release);
            };
            take(self);
            for (std::size_t k = 1; k < threads; ++k)
                take((self + k) % threads);
        }
        awaitEnd(stages_.size() - 1);
    };
    // Numbered by the pool's own thread numbers, a thread has the same ranges in every run.
    pool.parallelFor(threads, [&](std::size_t, int thread) { worker(static_cast<std::size_t>(thread)); });
    if (error) std::rethrow_exception(error);
}

} // namespace platform::whisper
