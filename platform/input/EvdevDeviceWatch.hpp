#pragma once

#include <filesystem>
#include <functional>

namespace platform::input {

// The input device nodes of the session as they come and go.
class EvdevDeviceWatch {
public:
    // A node was added (true) or removed (false).
    using Changed = std::function<void(const std::filesystem::path& node, bool added)>;

    virtual ~EvdevDeviceWatch() = default;
    // Reports every device present as added, then each change as it happens, on the thread's
    // main context, until the watch is destroyed. Called once.
    virtual void start(Changed changed) = 0;
};

} // namespace platform::input
