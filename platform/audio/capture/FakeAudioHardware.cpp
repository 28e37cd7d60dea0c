/*
 * Answers device queries from a table in memory. The setters replace the table, the default input
 * or the list flag, and the queries copy values out under the same mutex, so devices can change
 * while another thread reads. Property queries share read, which takes a pointer to the Device
 * member wanted.
 */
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

// An unknown device and an unset property both give an absent value. If two entries share an id,
// the first one answers. listReadable_ is not consulted, so properties stay readable while the
// list is not.
template <typename T>
std::optional<T> FakeAudioHardware::read(DeviceID device, std::optional<T> Device::*property) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : devices_) {
        if (entry.id == device) return entry.*property;
    }
    return std::nullopt;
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
    return read(device, &Device::inputChannels);
}

std::optional<std::string> FakeAudioHardware::name(DeviceID device) { return read(device, &Device::name); }

std::optional<double> FakeAudioHardware::nominalSampleRate(DeviceID device, PropertyScope scope) {
    return read(device, scope == PropertyScope::input ? &Device::inputRate : &Device::globalRate);
}

std::optional<std::string> FakeAudioHardware::uid(DeviceID device) { return read(device, &Device::uid); }

std::optional<std::uint32_t> FakeAudioHardware::transportType(DeviceID device) {
    return read(device, &Device::transport);
}

} // namespace platform::audio::capture
