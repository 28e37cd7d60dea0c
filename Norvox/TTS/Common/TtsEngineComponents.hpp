#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace norvox {

// The loaded parts of a synthesis engine's manager, held as one immutable snapshot: a
// synthesis takes the snapshot and runs on it without a lock while initialisation installs a
// new one or cleanup releases it. Thread-safe: every call takes the one short lock.
template <typename Components> class TtsEngineComponents {
public:
    // The installed parts, or null.
    std::shared_ptr<const Components> get() const {
        const std::lock_guard guard(lock_);
        return components_;
    }
    bool isInstalled() const { return get() != nullptr; }
    void install(std::shared_ptr<const Components> components) {
        const std::lock_guard guard(lock_);
        components_ = std::move(components);
    }
    // Removes and gives the installed parts (null when none).
    std::shared_ptr<const Components> release() {
        const std::lock_guard guard(lock_);
        return std::exchange(components_, nullptr);
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<const Components> components_; // guarded by lock_
};

} // namespace norvox
