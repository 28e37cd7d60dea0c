#include "tests/ParlixShell/ObservedClock.hpp"

namespace testsupport {

double ObservedClock::uptime() const {
    const double time = manual_.uptime();
    {
        std::lock_guard lock(mutex_);
        ++reads_[std::this_thread::get_id()];
    }
    read_.notify_all();
    return time;
}

std::size_t ObservedClock::readsBy(std::thread::id thread) const {
    std::lock_guard lock(mutex_);
    auto found = reads_.find(thread);
    return found == reads_.end() ? 0 : found->second;
}

bool ObservedClock::awaitReadsBy(std::thread::id thread, std::size_t count) const {
    std::unique_lock lock(mutex_);
    return read_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_[thread] >= count; });
}

bool ObservedClock::advanceSeenBy(double seconds, std::thread::id thread) {
    const auto before = readsBy(thread);
    advance(seconds);
    return awaitReadsBy(thread, before + 1);
}

} // namespace testsupport
