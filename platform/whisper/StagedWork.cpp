#include "platform/whisper/StagedWork.hpp"

#include <atomic>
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

} // namespace

void StagedWork::add(std::size_t parts, Body body) {
    if (parts == 0) throw std::invalid_argument("a stage needs at least one part");
    stages_.push_back({parts, std::move(body), std::move(pending_), {}});
    pending_.clear();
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
    // 0 not run, 2 being run by one thread, 1 run.
    const std::size_t perStage = threads + 1;
    const std::size_t needed = stages_.size() * perStage;
    if (rangeCount_ < needed) {
        ranges_ = std::make_unique<Range[]>(needed);
        rangeCount_ = needed;
    }
    for (std::size_t i = 0; i < needed; ++i) { // published by the pool call
        ranges_[i].taken.store(0, std::memory_order_relaxed);
        ranges_[i].ended.store(0, std::memory_order_relaxed);
    }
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
            if (range[t].ended.load(std::memory_order_acquire) != first(s, t + 1) - first(s, t)) return false;
        }
        return true;
    };
    // Waits until stage s has ended and its closing steps have run. The first thread to see the
    // stage ended runs them and marks that with release; the others wait for the mark.
    const auto awaitEnd = [&](std::size_t s) {
        waitUntil([&] { return ended(s); });
        if (stages_[s].closing.empty()) return;
        auto& closed = ranges_[s * perStage + threads].ended;
        std::size_t open = 0;
        if (closed.compare_exchange_strong(open, 2, std::memory_order_acq_rel)) {
            for (const auto& step : stages_[s].closing)
                guarded(step);
            closed.store(1, std::memory_order_release);
        }
        waitUntil([&] { return closed.load(std::memory_order_acquire) == 1; });
    };
    const auto worker = [&](std::size_t self) {
        for (std::size_t s = 0; s < stages_.size(); ++s) {
            if (s > 0) awaitEnd(s - 1);
            const auto& current = stages_[s];
            Range* const range = ranges_.get() + s * perStage;
            // The leading steps run once a part is taken: until it ends, the stage cannot end,
            // so what they read stays as the stages before left it.
            bool led = false;
            // Runs the parts of thread t's range not yet taken, then counts them as ended (with
            // release: a thread that sees the count sees the parts' writes).
            const auto take = [&](std::size_t t) {
                const std::size_t begin = first(s, t), size = first(s, t + 1) - begin;
                std::size_t ran = 0;
                while (range[t].taken.load(std::memory_order_relaxed) < size) {
                    const std::size_t i = range[t].taken.fetch_add(1, std::memory_order_relaxed);
                    if (i >= size) break;
                    if (!led) {
                        for (const auto& step : current.leading)
                            guarded([&] { step(self); });
                        led = true;
                    }
                    guarded([&] { current.body(begin + i, self); });
                    ++ran;
                }
                if (ran > 0) range[t].ended.fetch_add(ran, std::memory_order_release);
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
