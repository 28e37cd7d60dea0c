#include "platform/accelerate/ComputePool.hpp"

#include <atomic>
#include <stdexcept>

namespace platform::accelerate {

struct ComputePool::Job {
    const std::function<void(std::size_t)>* body;
    std::size_t parts;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::mutex errorMutex;
    std::exception_ptr error; // the first part's exception, guarded by errorMutex
    int activeWorkers = 0;    // workers still inside runParts, guarded by the pool's mutex_
};

ComputePool::ComputePool(int threads) {
    if (threads < 1) throw std::invalid_argument("a compute pool needs at least one thread");
    workers_.reserve(static_cast<std::size_t>(threads - 1));
    for (int i = 1; i < threads; ++i)
        workers_.emplace_back([this] { workerLoop(); });
}

ComputePool::~ComputePool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_)
        worker.join();
}

void ComputePool::runParts(Job& job) {
    for (std::size_t part; (part = job.next.fetch_add(1)) < job.parts;) {
        try {
            (*job.body)(part);
        } catch (...) {
            std::lock_guard lock(job.errorMutex);
            if (!job.error) job.error = std::current_exception();
        }
        job.finished.fetch_add(1);
    }
}

void ComputePool::workerLoop() {
    unsigned long seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        Job* job = job_;
        if (job == nullptr) continue;
        ++job->activeWorkers;
        lock.unlock();
        runParts(*job);
        lock.lock();
        --job->activeWorkers;
        done_.notify_all();
    }
}

void ComputePool::parallelFor(std::size_t parts, const std::function<void(std::size_t)>& body) {
    if (parts == 0) return;
    Job job;
    job.body = &body;
    job.parts = parts;
    std::unique_lock submit(submit_, std::try_to_lock);
    const bool shared = submit.owns_lock() && !workers_.empty() && parts > 1;
    if (shared) {
        std::lock_guard lock(mutex_);
        job_ = &job;
        ++generation_;
        wake_.notify_all();
    }
    runParts(job);
    if (shared) {
        // The job lives on this stack: wait until every part ended and no worker still holds it.
        std::unique_lock lock(mutex_);
        job_ = nullptr;
        done_.wait(lock, [&] { return job.finished.load() == parts && job.activeWorkers == 0; });
    }
    if (job.error) std::rethrow_exception(job.error);
}

} // namespace platform::accelerate
