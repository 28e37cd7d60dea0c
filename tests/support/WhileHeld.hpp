#pragma once

#include <chrono>
#include <functional>
#include <future>

namespace testsupport {

// Runs `call` on a thread of its own while another caller is held somewhere (a download at a
// hub gate, a model call at a pause), then runs `release`: true when the call returned within
// `timeout`, so it never waited for what was held. The call's exception, if any, is thrown once
// the call has ended.
inline bool returnsWhileHeld(const std::function<void()>& call, const std::function<void()>& release,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto running = std::async(std::launch::async, call);
    const bool returned = running.wait_for(timeout) == std::future_status::ready;
    release();
    running.get();
    return returned;
}

} // namespace testsupport
