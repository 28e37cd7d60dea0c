#pragma once

#include "platform/media/ChildProcess.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::media {

// A child for tests: the test writes its output and ends it, and the handlers run on the test's
// thread, as the launcher's threads would run them. It stays usable after the launcher's
// caller has dropped it, so a test can deliver late output. Safe from any thread.
class FakeChild {
public:
    FakeChild(LaunchRequest request, ChildHandlers handlers, long pid)
        : request_(std::move(request)), handlers_(std::move(handlers)), pid_(pid) {}

    const LaunchRequest& request() const { return request_; }
    long pid() const { return pid_; }
    void output(const std::string& bytes) { handlers_.onOutput(bytes); }
    // Ends the output and then the child.
    void exit(int waitStatus = 0);

    int terminateCount() const;
    bool dropped() const;

    // Called by the handle the launcher hands out.
    void noteTerminate();
    void noteDropped();

private:
    LaunchRequest request_;
    ChildHandlers handlers_;
    long pid_;
    mutable std::mutex mutex_;
    int terminates_ = 0;
    bool dropped_ = false;
};

// A launcher for tests that starts nothing: it records each request and hands out FakeChild
// objects, or fails when told to.
class FakeProcessLauncher final : public ProcessLauncher {
public:
    std::unique_ptr<ChildProcess> launch(const LaunchRequest& request, ChildHandlers handlers) override;

    // The next launches fail with this errno value until cleared.
    void failWith(std::optional<int> errnoValue);
    std::size_t attempts() const;
    std::vector<std::shared_ptr<FakeChild>> children() const;
    // The child of the latest successful launch; null when none.
    std::shared_ptr<FakeChild> latest() const;

private:
    mutable std::mutex mutex_;
    std::optional<int> failure_;
    std::size_t attempts_ = 0;
    std::vector<std::shared_ptr<FakeChild>> children_;
};

} // namespace platform::media
