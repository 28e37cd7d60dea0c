#pragma once

#include "platform/input/EvdevDeviceWatch.hpp"

#include <vector>

namespace platform::input {

// Device nodes a test names: those listed at construction are reported present by start(),
// add() and remove() report changes at once (after start()). Not thread-safe.
class FakeEvdevDeviceWatch final : public EvdevDeviceWatch {
public:
    explicit FakeEvdevDeviceWatch(std::vector<std::filesystem::path> present = {});

    void start(Changed changed) override;
    void add(const std::filesystem::path& node);
    void remove(const std::filesystem::path& node);
    bool isStarted() const { return static_cast<bool>(changed_); }

private:
    std::vector<std::filesystem::path> present_;
    Changed changed_;
};

} // namespace platform::input
