#include "platform/core/OperatingSystemVersion.hpp"

#include <mutex>
#include <vector>

namespace platform {
namespace {

// The live overrides, innermost last. Process-wide by nature: the version is a fact of the
// process, and overrides exist only so tests can play another system.
struct VersionOverrides {
    std::mutex mutex;
    std::vector<OperatingSystemVersion> stack;
};

VersionOverrides& versionOverrides() {
    static VersionOverrides instance;
    return instance;
}

} // namespace

OperatingSystemVersion OperatingSystemVersion::current() {
    auto& o = versionOverrides();
    const std::lock_guard lock(o.mutex);
    return o.stack.empty() ? OperatingSystemVersion{} : o.stack.back();
}

OperatingSystemVersion::ScopedOverride::ScopedOverride(OperatingSystemVersion version) {
    auto& o = versionOverrides();
    const std::lock_guard lock(o.mutex);
    o.stack.push_back(version);
}

OperatingSystemVersion::ScopedOverride::~ScopedOverride() {
    auto& o = versionOverrides();
    const std::lock_guard lock(o.mutex);
    o.stack.pop_back();
}

} // namespace platform
