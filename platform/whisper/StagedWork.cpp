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

void StagedWork::run(accelerate::ComputePool& pool) const {
    if (stages_.empty()) return;
    std::size_t total = 0;
    for (const auto& stage : stages_)
        total += stage.parts;
    std::atomic<std::size_t> next{0};
    // ended[s]: parts of stage s that have ended. The part that ends last (its increment, acquire
    // and release, sees every other part's writes) runs the closing steps and sets closed[s] with
    // release; a part of the next stage waits for it with acquire, so it sees everything every
    // earlier stage wrote.
    const auto ended = std::make_unique<std::atomic<std::size_t>[]>(stages_.size());
    const auto closed = std::make_unique<std::atomic<bool>[]>(stages_.size());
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
    // A thread takes the next part only once the stage before it has closed, so no thread that
    // waits (or has lost its processor while waiting) holds a part that others wait for.
    const auto worker = [&](std::size_t) {
        std::size_t stage = 0, stageFirst = 0; // the stage of the next part, and its first part
        for (std::size_t part = next.load(std::memory_order_relaxed); part < total;) {
            while (part >= stageFirst + stages_[stage].parts)
                stageFirst += stages_[stage++].parts;
            if (stage > 0) {
                for (unsigned spins = 0; !closed[stage - 1].load(std::memory_order_acquire); ++spins) {
                    if (spins < 16384) {
                        cpuRelax();
                    } else {
                        std::this_thread::yield(); // the part it waits for may have lost its processor
                    }
                }
            }
            if (!next.compare_exchange_weak(part, part + 1, std::memory_order_relaxed)) continue; // part reloaded
            const auto& current = stages_[stage];
            guarded([&] { current.body(part - stageFirst); });
            if (ended[stage].fetch_add(1, std::memory_order_acq_rel) + 1 == current.parts) {
                for (const auto& step : current.closing)
                    guarded(step);
                closed[stage].store(true, std::memory_order_release);
            }
            part = next.load(std::memory_order_relaxed);
        }
    };
    pool.parallelFor(static_cast<std::size_t>(pool.threadCount()), worker);
    if (error) std::rethrow_exception(error);
}

} // namespace platform::whisper
