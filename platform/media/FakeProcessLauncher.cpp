/*
 * Simulates launching processes without starting one. Each successful launch creates a FakeChild
 * shared between the launcher's list and the handle given to the caller. The handle passes
 * terminate() and its own destruction on to the child as notes, which the test reads back while it
 * drives the handlers itself.
 */
#include "platform/media/FakeProcessLauncher.hpp"

#include "platform/core/PlatformError.hpp"

namespace platform::media {
namespace {

class FakeChildHandle final : public ChildProcess {
public:
    explicit FakeChildHandle(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
    ~FakeChildHandle() override { child_->noteDropped(); }
    void terminate() override { child_->noteTerminate(); }
    long pid() const override { return child_->pid(); }

private:
    std::shared_ptr<FakeChild> child_;
};

} // namespace

void FakeChild::exit(int waitStatus) {
    // The empty chunk stands for end of file and comes before the exit status. No lock is held
    // here, so a handler may call terminate() or drop the handle.
    handlers_.onOutput({});
    handlers_.onExit(waitStatus);
}

int FakeChild::terminateCount() const {
    std::lock_guard lock(mutex_);
    return terminates_;
}

bool FakeChild::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void FakeChild::noteTerminate() {
    std::lock_guard lock(mutex_);
    ++terminates_;
}

void FakeChild::noteDropped() {
    std::lock_guard lock(mutex_);
    dropped_ = true;
}

std::unique_ptr<ChildProcess> FakeProcessLauncher::launch(const LaunchRequest& request, ChildHandlers handlers) {
    std::lock_guard lock(mutex_);
    // Failed attempts count too and use up a pid: if the first launch fails and the second
    // succeeds, that child gets 4002.
    ++attempts_;
    if (failure_) throw PlatformError::posix(*failure_, request.executable.string());
    auto child = std::make_shared<FakeChild>(request, std::move(handlers), 4000 + static_cast<long>(attempts_));
    children_.push_back(child);
    return std::make_unique<FakeChildHandle>(child);
}

void FakeProcessLauncher::failWith(std::optional<int> errnoValue) {
    std::lock_guard lock(mutex_);
    failure_ = errnoValue;
}

std::size_t FakeProcessLauncher::attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

std::vector<std::shared_ptr<FakeChild>> FakeProcessLauncher::children() const {
    std::lock_guard lock(mutex_);
    return children_;
}

std::shared_ptr<FakeChild> FakeProcessLauncher::latest() const {
    std::lock_guard lock(mutex_);
    return children_.empty() ? nullptr : children_.back();
}

} // namespace platform::media
