#pragma once

#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Fake model kinds registered for the lifetime of the object, with one call log of type `Log`
// that their kernels write through recorder(). Derived classes register their kinds in their
// constructor. The log is guarded by a mutex, so kernels may record from any thread.
template <class Log> class RecordingKinds {
public:
    RecordingKinds() = default;
    RecordingKinds(const RecordingKinds&) = delete;
    RecordingKinds& operator=(const RecordingKinds&) = delete;

    // A copy of the log as it is now.
    Log calls() const {
        const std::lock_guard lock(shared_->mutex);
        return shared_->log;
    }
    void reset() {
        const std::lock_guard lock(shared_->mutex);
        shared_->log = {};
    }

protected:
    using Recorder = std::function<void(const std::function<void(Log&)>&)>;

    // Runs a change of the log under its lock; kernels may keep it beyond this object.
    Recorder recorder() const {
        return [shared = shared_](const std::function<void(Log&)>& change) {
            const std::lock_guard lock(shared->mutex);
            change(shared->log);
        };
    }
    void add(const std::string& name, platform::coreml::MLFunctionKind::Factory factory) {
        registrations_.push_back(std::make_unique<platform::coreml::MLModelKindRegistry::ScopedRegistration>(
            name, std::make_shared<platform::coreml::MLFunctionKind>(std::move(factory))));
    }

private:
    struct Shared {
        std::mutex mutex;
        Log log;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::vector<std::unique_ptr<platform::coreml::MLModelKindRegistry::ScopedRegistration>> registrations_;
};

} // namespace testsupport
