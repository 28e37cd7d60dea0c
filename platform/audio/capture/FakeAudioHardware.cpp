#include "platform/audio/capture/FakeAudioHardware.hpp"

namespace platform::audio::capture {

void FakeAudioHardware::setDevices(std::vector<Device> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

void FakeAudioHardware::setDefaultInput(std::optional<DeviceID> device) {
    std::lock_guard lock(mutex_);
    defaultInput_ = device;
}

void FakeAudioHardware::setListReadable(bool readable) {
    std::lock_guard lock(mutex_);
    listReadable_ = readable;
}

const FakeAudioHardware::Device* FakeAudioHardware::find(DeviceID device) const {
    for (const auto& entry : devices_) {
        if (entry.id == device) return &entry;
    }
    return nullptr;
}

std::optional<std::vector<DeviceID>> FakeAudioHardware::deviceIDs() {
    std::lock_guard lock(mutex_);
    if (!listReadable_) return std::nullopt;
    std::vector<DeviceID> ids;
    for (const auto& device : devices_)
        ids.push_back(device.id);
    return ids;
}

std::optional<DeviceID> FakeAudioHardware::defaultInputDevice() {
    std::lock_guard lock(mutex_);
    return defaultInput_;
}

std::optional<std::vector<std::uint32_t>> FakeAudioHardware::inputStreamChannels(DeviceID device) {
    std::lock_guard lock(mutex_);
    auto* entry = find(device);
    return entry ? entry->inputChannels : std::nullopt;
}

std::optional<std::string> FakeAudioHardware::name(DeviceID device) {
    std::lock_guard lock(mutex_);
    auto* entry = find(device);
    return entry ? entry->name : std::nullopt;
}

std::optional<double> FakeAudioHardware::nominalSampleRate(DeviceID device, PropertyScope scope) {
    std::lock_guard lock(mutex_);
    auto* entry = find(device);
    if (!entry) return std::nullopt;
    return scope == PropertyScope::input ? entry->inputRate : entry->globalRate;
}

std::optional<std::string> FakeAudioHardware::uid(DeviceID device) {
    std::lock_guard lock(mutex_);
    auto* entry = find(device);
    return entry ? entry->uid : std::nullopt;
}

std::optional<std::uint32_t> FakeAudioHardware::transportType(DeviceID device) {
    std::lock_guard lock(mutex_);
    auto* entry = find(device);
    return entry ? entry->transport : std::nullopt;
}

} // namespace platform::audio::capture
