#pragma once

#include "platform/net/Request.hpp"

#include <cstdint>
#include <memory>

namespace platform::net {

// A handle to one HTTP transfer made by a Session. The task starts suspended; resume() starts
// it on a worker thread of its own, and its DataDelegate receives the events. Copies refer to
// the same task. resume() and cancel() are safe from any thread, including from the
// delegate's callbacks; cancelling a task that has not started makes it complete with
// "cancelled" as soon as it is resumed.
class DataTask {
public:
    struct State;

    void resume() const;
    void cancel() const;
    bool isCancelled() const;
    const Request& originalRequest() const;
    std::uint64_t taskIdentifier() const;

    explicit DataTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

} // namespace platform::net
