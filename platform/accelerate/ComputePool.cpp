#include "platform/accelerate/ComputePool.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "platform/core/Host.hpp"

namespace platform::accelerate {

int allCores() { return host::usableProcessorCount(); }

struct ComputePool::Job {
    const std::function<void(std::size_t, int)>* body;
    std::size_t parts;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::mutex errorMutex;
    std::exception_ptr error; // the first part's exception, guarded by errorMutex
};

namespace {

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until `ready()` holds or `limit` has passed; true when it holds.
template <class Ready> bool spinUntil(std::chrono::microseconds limit, Ready ready) {
    if (limit.count() <= 0) return ready();
    const auto end = std::chrono::steady_clock::now() + limit;
    for (unsigned round = 0;; ++round) {
        if (ready()) return true;
        cpuRelax();
        if (round % 64 == 63 && std::chrono::steady_clock::now() >= end) return ready();
    }
}

} // namespace

ComputePool::ComputePool(int threads, std::chrono::microseconds spinFor) : spinFor_(spinFor) {
    if (threads < 1) throw std::invalid_argument("a compute pool needs at least one thread");
    workers_.reserve(static_cast<std::size_t>(threads - 1));
    for (int i = 1; i < threads; ++i)
        workers_.emplace_back([this, i] { workerLoop(i); });
}

ComputePool::~ComputePool() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    for (auto& worker : workers_)
        worker.join();
}

void ComputePool::runParts(Job& job, int thread) {
    for (std::size_t part; (part = job.next.fetch_add(1)) < job.parts;) {
        try {
            (*job.body)(part, thread);
        } catch (...) {
            std::lock_guard lock(job.errorMutex);
            if (!job.error) job.error = std::current_exception();
        }
        job.finished.fetch_add(1);
    }
}

void ComputePool::workerLoop(int thread) {
    unsigned long seen = 0;
    const auto published = [&] { return stopping_.load() || generation_.load() != seen; };
    // The spin adapts to how calls come: it stays at spinFor_ while jobs arrive within it, and
    // halves (down to a sixteenth) each time none did, so calls that come further apart than
    // the spin do not keep every idle worker busy in between.
    const auto shortest = spinFor_ / 16;
    auto spin = spinFor_;
    for (;;) {
        if (spinUntil(spin, published)) {
            spin = std::min(spinFor_, spin * 2);
        } else {
            spin = std::max(shortest, spin / 2);
            std::unique_lock lock(mutex_);
            sleepers_.fetch_add(1);
            wake_.wait(lock, published);
            sleepers_.fetch_sub(1);
        }
        if (stopping_.load()) return;
        seen = generation_.load();
        // Counted inside before looking at the job: a caller that has withdrawn its job and then
        // sees no worker inside knows that none still holds it.
        inside_.fetch_add(1);
        if (Job* job = job_.load()) runParts(*job, thread);
        inside_.fetch_sub(1);
        if (callerSleeping_.load()) {
            std::lock_guard lock(mutex_);
            done_.notify_all();
        }
    }
}

void ComputePool::parallelFor(std::size_t parts, const std::function<void(std::size_t)>& body) {
    parallelFor(parts, [&body](std::size_t part, int) { body(part); });
}

void ComputePool::parallelFor(std::size_t parts, const std::function<void(std::size_t, int)>& body) {
    if (parts == 0) return;
    Job job;
    job.body = &body;
    job.parts = parts;
    std::unique_lock submit(submit_, std::try_to_lock);
    const bool shared = submit.owns_lock() && !workers_.empty() && parts > 1;
    if (shared) {
        job_.store(&job);
        generation_.fetch_add(1);
        if (sleepers_.load() > 0) {
            std::lock_guard lock(mutex_);
            wake_.notify_all();
        }
    }
    runParts(job, 0);
    if (shared) {
        // The job lives on this stack: wait until every part ended and no worker still holds it.
        job_.store(nullptr); // no worker takes the job from here on
        const auto ended = [&] { return job.finished.load() == parts && inside_.load() == 0; };
        if (!spinUntil(spinFor_, ended)) {
            std::unique_lock lock(mutex_);
            callerSleeping_.store(true);
            done_.wait(lock, ended);
            callerSleeping_.store(false);
        }
    }
    if (job.error) std::rethrow_exception(job.error);
}

} // namespace platform::accelerate
