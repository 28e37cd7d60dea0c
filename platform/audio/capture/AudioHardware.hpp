#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::audio::capture {

using DeviceID = std::uint32_t;

// Four-character transport codes of audio devices.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

namespace TransportType {
inline constexpr std::uint32_t builtIn = fourCharCode("bltn");
inline constexpr std::uint32_t bluetooth = fourCharCode("blue");
inline constexpr std::uint32_t bluetoothLE = fourCharCode("blea");
inline constexpr std::uint32_t usb = fourCharCode("usb ");
inline constexpr std::uint32_t hdmi = fourCharCode("hdmi");
} // namespace TransportType

// Where a device property is read: in the input direction or for the device as a whole.
enum class PropertyScope { input, global };

// The audio devices of the system and their properties, read afresh on every call. Every read
// may fail, which gives an absent value. Safe to call from any thread.
class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // Every device, in the system's order; absent when the list cannot be read.
    virtual std::optional<std::vector<DeviceID>> deviceIDs() = 0;
    // The system's default input device; absent when there is none or it cannot be read.
    virtual std::optional<DeviceID> defaultInputDevice() = 0;
    // Channel count of each input stream buffer of the device (empty for a device without
    // input); absent when unreadable.
    virtual std::optional<std::vector<std::uint32_t>> inputStreamChannels(DeviceID device) = 0;
    virtual std::optional<std::string> name(DeviceID device) = 0;
    virtual std::optional<double> nominalSampleRate(DeviceID device, PropertyScope scope) = 0;
    // The persistent unique identifier by which the capture side opens the device.
    virtual std::optional<std::string> uid(DeviceID device) = 0;
    virtual std::optional<std::uint32_t> transportType(DeviceID device) = 0;
};

} // namespace platform::audio::capture
