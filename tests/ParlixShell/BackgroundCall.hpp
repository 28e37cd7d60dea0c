#pragma once

#include <functional>
#include <future>
#include <thread>

namespace testsupport {

// Runs one blocking call on a thread of its own, for tests of calls that wait.
template <class T> class BackgroundCall {
public:
    explicit BackgroundCall(std::function<T()> call) {
        std::packaged_task<T()> task(std::move(call));
        future_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    ~BackgroundCall() {
        if (thread_.joinable()) thread_.join();
    }
    BackgroundCall(const BackgroundCall&) = delete;
    BackgroundCall& operator=(const BackgroundCall&) = delete;

    std::thread::id id() const { return thread_.get_id(); }
    // The call's result or its exception, once it returns.
    T get() { return future_.get(); }

private:
    std::future<T> future_;
    std::thread thread_;
};

} // namespace testsupport
