#pragma once

#include "platform/input/EvdevDeviceWatch.hpp"

#include <memory>

namespace platform::input {

// The kernel's keyboards and mice through libudev: the "input" devices with an event node
// (/dev/input/event*) that udev marks as having keys or as a mouse, enumerated at start, then
// added and removed as udev announces them, read on the thread's main context. Where udev's
// announcements cannot be received (a container without them), only the devices present at
// start are reported.
class UdevDeviceWatch final : public EvdevDeviceWatch {
public:
    UdevDeviceWatch();
    ~UdevDeviceWatch() override;
    UdevDeviceWatch(const UdevDeviceWatch&) = delete;
    UdevDeviceWatch& operator=(const UdevDeviceWatch&) = delete;

    void start(Changed changed) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace platform::input
