#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace norvox {

// A value worked out once per process, at its first read, such as a tuning switch taken from
// the environment. reset() forgets it, so that the next read works it out again (tests that
// change the environment call it). Thread-safe: reads and resets may come from any thread.
template <class T> class ProcessSetting {
public:
    explicit ProcessSetting(std::function<T()> compute) : compute_(std::move(compute)) {}

    T value() const {
        const std::lock_guard lock(mutex_);
        if (!value_) value_ = compute_();
        return *value_;
    }
    void reset() {
        const std::lock_guard lock(mutex_);
        value_.reset();
    }

private:
    const std::function<T()> compute_;
    mutable std::mutex mutex_;
    mutable std::optional<T> value_; // guarded by mutex_
};

} // namespace norvox
