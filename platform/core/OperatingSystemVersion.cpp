#include "platform/core/OperatingSystemVersion.hpp"

#include <mutex>
#include <vector>

namespace platform {
namespace {

// The live overrides, innermost last. Process-wide by nature: the version is a fact of the
// process, and overrides exist only so tests can play another system.
struct Overrides {
    std::mutex mutex;
    std::vector<OperatingSystemVersion> stack;
};

Overrides& overrides() {
    static Overrides instance;
    return instance;
}

} // namespace

OperatingSystemVersion OperatingSystemVersion::current() {
    auto& o = overrides();
    const std::lock_guard lock(o.mutex);
    return o.stack.empty() ? OperatingSystemVersion{} : o.stack.back();
}

OperatingSystemVersion::ScopedOverride::ScopedOverride(OperatingSystemVersion version) {
    auto& o = overrides();
    const std::lock_guard lock(o.mutex);
    o.stack.push_back(version);
}

OperatingSystemVersion::ScopedOverride::~ScopedOverride() {
    auto& o = overrides();
    const std::lock_guard lock(o.mutex);
    o.stack.pop_back();
}

} // namespace platform
