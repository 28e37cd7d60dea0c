#pragma once

#include "platform/accelerate/ComputePool.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace platform::whisper {

// A chain of stages run as one call over a compute pool: the parts of a stage run side by side,
// and no part of a stage starts before every part of the stage before it has ended. A decoded
// token is a few dozen short steps (norms, projections, attention, the MLP); one pool call per
// token instead of one per step saves most of the pool's cost of handing out work, and threads
// that run out of parts of a stage wait only as long as the stage's last part runs.
//
// The threads take parts in order, the whole chain through, each only once the stage before it
// has ended, so a waiting thread holds no part and the chain never deadlocks, whatever number of
// threads the pool gives it (one runs every part in order). How a stage is cut into parts is the
// caller's choice; when the cut depends only on the problem, so do the results.
//
// Thread safety: build and run from one thread; the bodies run on the pool's threads and must
// only write what their part owns. A body's exception ends the chain: the parts not yet started
// are skipped, and run() rethrows the first exception once every running part has ended.
class StagedWork {
public:
    // Appends a stage of `parts` parts (at least 1) running body(part).
    void add(std::size_t parts, std::function<void(std::size_t)> body);
    // Adds a step that needs everything before it and that everything after it needs: run by the
    // thread that ends the last part of the stage before it (so it costs no extra wait), or as a
    // stage of its own when it comes first.
    void add(std::function<void()> step);
    // Drops every stage, keeping the storage.
    void clear() { stages_.clear(); }

    // Runs the stages in order over `pool`.
    void run(accelerate::ComputePool& pool) const;

private:
    struct Stage {
        std::size_t parts;
        std::function<void(std::size_t)> body;
        std::vector<std::function<void()>> closing; // run in order after the last part
    };
    std::vector<Stage> stages_;
};

} // namespace platform::whisper
