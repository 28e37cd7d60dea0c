#include "platform/input/FakeEvdevDeviceWatch.hpp"

namespace platform::input {

FakeEvdevDeviceWatch::FakeEvdevDeviceWatch(std::vector<std::filesystem::path> present) : present_(std::move(present)) {}

void FakeEvdevDeviceWatch::start(Changed changed) {
    changed_ = std::move(changed);
    for (const auto& node : present_) changed_(node, true);
}

void FakeEvdevDeviceWatch::add(const std::filesystem::path& node) {
    if (changed_) changed_(node, true);
}

void FakeEvdevDeviceWatch::remove(const std::filesystem::path& node) {
    if (changed_) changed_(node, false);
}

} // namespace platform::input
