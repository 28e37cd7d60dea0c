#pragma once

#include "platform/core/CancellationToken.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace norvox {

// The task group of one long-audio run: every added task runs on a thread of its own with a
// child of the run's cancellation token, and finished tasks are handed back one by one in
// completion order. The caller bounds how many tasks run at once. Destroying the group cancels
// what still runs and waits for every task to end, so a run that fails or is cancelled never
// returns while a decode is still going.
//
// Thread safety: add(), next() and cancel() belong to the one thread that owns the group; the
// tasks only ever touch the completion queue.
template <class Result> class ChunkTaskGroup {
public:
    using Task = std::function<Result(const platform::CancellationToken&)>;

    explicit ChunkTaskGroup(const platform::CancellationToken& cancellation) : cancellation_(cancellation.child()) {}
    ~ChunkTaskGroup() {
        cancellation_.cancel();
        for (auto& [id, thread] : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    ChunkTaskGroup(const ChunkTaskGroup&) = delete;
    ChunkTaskGroup& operator=(const ChunkTaskGroup&) = delete;

    void add(Task task) {
        const std::uint64_t id = nextId_++;
        // The slot exists before the thread does, so a started thread is always joined.
        auto& slot = threads_[id];
        slot = std::thread([this, id, task = std::move(task)] {
            Completion completion{id, std::nullopt, nullptr};
            try {
                completion.result.emplace(task(cancellation_));
            } catch (...) {
                completion.error = std::current_exception();
            }
            const std::lock_guard lock(mutex_);
            finished_.push_back(std::move(completion));
            ready_.notify_one();
        });
    }

    // Waits for the next task to finish and gives its result or throws its error.
    Result next() {
        Completion completion;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !finished_.empty(); });
            completion = std::move(finished_.front());
            finished_.pop_front();
        }
        const auto thread = threads_.find(completion.id);
        thread->second.join();
        threads_.erase(thread);
        if (completion.error) std::rethrow_exception(completion.error);
        return std::move(*completion.result);
    }

private:
    struct Completion {
        std::uint64_t id = 0;
        std::optional<Result> result;
        std::exception_ptr error;
    };

    platform::CancellationToken cancellation_;
    std::uint64_t nextId_ = 0;
    std::map<std::uint64_t, std::thread> threads_; // tasks whose thread is not joined yet
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Completion> finished_; // guarded by mutex_
};

} // namespace norvox
