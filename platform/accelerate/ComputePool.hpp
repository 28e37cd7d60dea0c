#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::accelerate {

// The processors this process may run on (its affinity mask, as `taskset` sets it), at least 1:
// the thread count of a pool that is to use every core it is given.
int allCores();

// A fixed set of worker threads that splits one large operation (a matrix product, a block of
// attention heads) into parts. A runtime object owns its pool, so two models in one process never
// share, resize or wait for each other's threads, and no process-wide setting changes.
//
// Thread safety: parallelFor may be called from any thread, also from inside a part. One call at
// a time uses the workers; a call that finds them busy (a concurrent caller, or a nested call)
// runs all its parts on its own thread, so calls never wait for each other and never deadlock.
//
// Latency: a decoder makes many short calls in a row (one per layer block and token), and waking
// a sleeping thread costs far more than such a part. So idle workers, and a caller waiting for
// its parts, first spin for a short while (`spinFor`) before they block; a worker whose spins
// keep finding no job spins less, down to a sixteenth of it.
class ComputePool {
public:
    // threads >= 1 is the total, the calling thread included (1 runs everything on the caller).
    explicit ComputePool(int threads, std::chrono::microseconds spinFor = std::chrono::microseconds(200));
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    int threadCount() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs body(part) for every part in [0, parts) and returns when all have ended. Parts run in
    // no fixed order. If parts throw, the first exception is rethrown after every part has ended.
    void parallelFor(std::size_t parts, const std::function<void(std::size_t)>& body);
    // As above, also telling each part the number of the thread that runs it: 0 for the calling
    // thread, and 1 ... threadCount() - 1 for the workers, each worker under the same number in
    // every call it helps with. Parts of one call that run at the same time have different
    // numbers. A caller that hands each number the same share of its data call after call finds
    // that share still in the caches of the processor that read it last.
    void parallelFor(std::size_t parts, const std::function<void(std::size_t part, int thread)>& body);

private:
    struct Job;
    void workerLoop(int thread);
    static void runParts(Job& job, int thread);

    // Handing out a job and taking it take no lock: the lock and the condition variables are
    // only used by threads that stop spinning to sleep, and by whoever then has to wake them.
    std::mutex submit_; // held by the one call that uses the workers
    std::mutex mutex_;  // held to sleep on, or to wake, wake_ and done_
    std::condition_variable wake_;
    std::condition_variable done_;
    std::atomic<Job*> job_{nullptr};           // the job being handed out
    std::atomic<unsigned long> generation_{0}; // counts published jobs
    std::atomic<int> inside_{0};               // workers that may be holding job_
    std::atomic<int> sleepers_{0};             // workers asleep on wake_ (changed under mutex_)
    std::atomic<bool> callerSleeping_{false};  // a caller asleep on done_ (changed under mutex_)
    std::atomic<bool> stopping_{false};        // written under mutex_
    const std::chrono::microseconds spinFor_;
    std::vector<std::thread> workers_;
};

} // namespace platform::accelerate
