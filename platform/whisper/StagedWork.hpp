#pragma once

#include "platform/accelerate/ComputePool.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform::whisper {

// A chain of stages run as one call over a compute pool: the parts of a stage run side by side, and
// no part of a stage starts before every part of the stage before it has ended (or, for a stage
// that says which parts it needs, those parts). A decoded token is a few dozen short steps (norms,
// projections, attention, the MLP); one pool call per token instead of one per step saves most of
// the pool's cost of handing out work.
//
// Each of the pool's threads first takes the parts of a stage's range that is its own (stage
// parts split evenly over the threads, in order), then helps with the ranges of the others, so
// most parts come from a counter no other thread is taking from at the same time, and a thread
// that was late, or never came, has its range done by the others. A range belongs to the pool
// thread of its number (ComputePool numbers its threads the same way in every call), so a thread
// runs the same parts run after run, and what they read, such as its share of a decoder's
// weights, is still in its caches from the run before. Each range counts its own ended parts, so
// the end of a stage is seen by reading every range's count rather than by every thread adding
// to one contended counter. A thread moves on only once the stage before has ended, so a waiting
// thread holds no part and the chain never deadlocks, whatever number of threads the pool gives
// it (one runs every part in order). How a stage is cut into parts is the caller's choice; when
// the cut depends only on the problem, so do the results.
//
// A stage whose parts each read only some parts of the stage before (a head's attention, its
// head's queries) can say so (add with needs): each of its parts then waits only for the ranges
// that hold the parts it needs, so a thread whose own range made them goes straight on, and the
// stage costs no wait for the slowest thread.
//
// A stage's inputs that every part reads and that are quick to make, such as a norm of the
// residual, can be made by each thread for itself (addForEachWorker) before its first part of
// the stage, rather than by one thread while the others wait, every thread then fetching them
// from that thread's cache.
//
// Thread safety: build and run from one thread; the bodies run on the pool's threads and must
// only write what their part owns. A body's exception ends the chain: the parts not yet started
// are skipped, and run() rethrows the first exception once every running part has ended.
class StagedWork {
public:
    // Runs part `part` of a stage on the pool thread numbered `worker` (below the pool's thread
    // count), which is what tells a body whose inputs each thread made for itself.
    using Body = std::function<void(std::size_t part, std::size_t worker)>;
    // A step a pool thread runs for itself: step(worker).
    using WorkerStep = std::function<void(std::size_t worker)>;
    // Parts [first, last) of a stage.
    struct PartRange {
        std::size_t first, last;
    };
    // The parts of the stage before that part `part` reads what they wrote.
    using Needs = std::function<PartRange(std::size_t part)>;

    // Appends a stage of `parts` parts (at least 1, below 2^32) running body(part, worker).
    void add(std::size_t parts, Body body);
    // Appends a stage whose part p reads, of what the stage before wrote, only what its parts
    // needs(p) wrote (within that stage's parts); every stage before that one it may read whole.
    // Part p starts once the parts it needs have ended, not once the stage before has. There must
    // be a stage before, with no closing step and not itself of this kind, and no step for each
    // worker before this one.
    void add(std::size_t parts, Body body, Needs needs);
    // Adds a step that needs everything before it and that everything after it needs: run by the
    // first thread to see the stage before it ended (so it costs no extra stage), or as a stage
    // of its own when it comes first.
    void add(std::function<void()> step);
    // Adds a step that each thread runs for itself before the first part it runs of the stage
    // appended next (there must be one): a thread that runs no part of that stage skips it. The
    // step may read what the stages before wrote, and must write only what belongs to `worker`.
    void addForEachWorker(WorkerStep step);
    // Drops every stage, keeping the storage.
    void clear() {
        stages_.clear();
        pending_.clear();
    }

    // Runs the stages in order over `pool`.
    void run(accelerate::ComputePool& pool);

private:
    struct Stage {
        std::size_t parts;
        Body body;
        Needs needs;                                // empty: the part needs the whole stage before
        std::vector<WorkerStep> leading;            // run in order by a thread before its first part
        std::vector<std::function<void()>> closing; // run in order after the last part
    };
    // A thread's range of a stage: parts taken and parts ended, on a cache line of its own, so
    // that threads polling or counting one do not slow the threads that write its neighbours.
    // Each count carries the number of the run that wrote it (in its high 32 bits), so a count
    // an earlier run left reads as zero, and no run has to reset every range before it starts.
    struct alignas(64) Range {
        std::atomic<std::uint64_t> taken{0};
        std::atomic<std::uint64_t> ended{0};
    };
    std::vector<Stage> stages_;
    std::vector<WorkerStep> pending_; // for each worker, before the stage appended next
    // Per stage, reused by every run: per thread its range, then whether the stage has closed.
    std::unique_ptr<Range[]> ranges_;
    std::size_t rangeCount_ = 0;
    std::uint32_t run_ = 0; // the number of the last run; 0 is no run's
};

} // namespace platform::whisper
