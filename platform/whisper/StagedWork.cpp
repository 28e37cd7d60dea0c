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

// Waits for a stage's closed counter to be set: spinning, since a stage is a few microseconds,
// then yielding, since the part it waits for may have lost its processor.
void waitUntilClosed(const std::atomic<std::size_t>& closed) {
    for (unsigned spins = 0; closed.load(std::memory_order_acquire) == 0; ++spins) {
        if (spins < 16384) {
            cpuRelax();
        } else {
            std::this_thread::yield();
        }
    }
}

} // namespace

void StagedWork::add(std::size_t parts, std::function<void(std::size_t)> body) {
    if (parts == 0) throw std::invalid_argument("a stage needs at least one part");
    stages_.push_back({parts, std::move(body), {}});
}

void StagedWork::add(std::function<void()> step) {
    if (stages_.empty()) {
        add(1, [step = std::move(step)](std::size_t) { step(); });
    } else {
        stages_.back().closing.push_back(std::move(step));
    }
}

void StagedWork::run(accelerate::ComputePool& pool) {
    if (stages_.empty()) return;
    const auto threads = static_cast<std::size_t>(pool.threadCount());
    // Per stage: `threads` counters of parts taken, one of parts ended, one that is 1 once closed.
    const std::size_t perStage = threads + 2;
    const std::size_t needed = stages_.size() * perStage;
    if (counterCount_ < needed) {
        counters_ = std::make_unique<Counter[]>(needed);
        counterCount_ = needed;
    }
    for (std::size_t i = 0; i < needed; ++i)
        counters_[i].value.store(0, std::memory_order_relaxed); // published by the pool call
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
    const auto worker = [&](std::size_t self) {
        for (std::size_t s = 0; s < stages_.size(); ++s) {
            Counter* const stage = counters_.get() + s * perStage;
            if (s > 0) waitUntilClosed(stage[-1].value); // the previous stage's closed counter
            const auto& current = stages_[s];
            // Thread t's range is parts [parts * t / threads, parts * (t + 1) / threads).
            const auto first = [&](std::size_t t) { return current.parts * t / threads; };
            std::size_t ended = 0;
            for (std::size_t k = 0; k < threads; ++k) {
                const std::size_t t = (self + k) % threads, begin = first(t), size = first(t + 1) - begin;
                auto& taken = stage[t].value;
                while (taken.load(std::memory_order_relaxed) < size) {
                    const std::size_t i = taken.fetch_add(1, std::memory_order_relaxed);
                    if (i >= size) break;
                    guarded([&] { current.body(begin + i); });
                    ++ended;
                }
            }
            if (ended == 0) continue;
            // The add that completes the count (acquire and release: it sees every other part's
            // writes) runs the closing steps and closes the stage with release; a part of the next
            // stage waits for that with acquire, so it sees everything every earlier stage wrote.
            if (stage[threads].value.fetch_add(ended, std::memory_order_acq_rel) + ended == current.parts) {
                for (const auto& step : current.closing)
                    guarded(step);
                stage[threads + 1].value.store(1, std::memory_order_release);
            }
        }
    };
    pool.parallelFor(threads, worker);
    if (error) std::rethrow_exception(error);
}

} // namespace platform::whisper
