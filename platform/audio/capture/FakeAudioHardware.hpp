#pragma once

#include "platform/audio/capture/AudioHardware.hpp"

#include <mutex>

namespace platform::audio::capture {

// A table of devices for tests. Every property of a device is optional, and an absent one
// reads as a failure; `listReadable` false makes the device list itself unreadable.
class FakeAudioHardware final : public AudioHardware {
public:
    struct Device {
        DeviceID id = 0;
        std::optional<std::string> name{};
        std::optional<std::vector<std::uint32_t>> inputChannels = std::vector<std::uint32_t>{1};
        std::optional<double> inputRate = 48000;
        std::optional<double> globalRate = 48000;
        std::optional<std::string> uid{};
        std::optional<std::uint32_t> transport{};
    };

    void setDevices(std::vector<Device> devices);
    void setDefaultInput(std::optional<DeviceID> device);
    void setListReadable(bool readable);

    std::optional<std::vector<DeviceID>> deviceIDs() override;
    std::optional<DeviceID> defaultInputDevice() override;
    std::optional<std::vector<std::uint32_t>> inputStreamChannels(DeviceID device) override;
    std::optional<std::string> name(DeviceID device) override;
    std::optional<double> nominalSampleRate(DeviceID device, PropertyScope scope) override;
    std::optional<std::string> uid(DeviceID device) override;
    std::optional<std::uint32_t> transportType(DeviceID device) override;

private:
    // The property of the device; absent for an unknown device.
    template <typename T> std::optional<T> read(DeviceID device, std::optional<T> Device::*property) const;

    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    std::optional<DeviceID> defaultInput_;
    bool listReadable_ = true;
};

} // namespace platform::audio::capture
