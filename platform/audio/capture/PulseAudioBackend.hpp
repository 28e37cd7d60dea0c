#pragma once

#include "platform/audio/capture/AudioHardware.hpp"
#include "platform/audio/capture/CaptureSystem.hpp"

#include <memory>

namespace platform::audio::capture {

// Audio devices and capture over a PulseAudio (or PipeWire-Pulse) server. Devices are the
// server's sources: the identifier is the source index, the name its description, the unique
// identifier its source name; monitors of outputs have no input channels. The transport
// comes from the source's bus and form factor. A session is a record stream in 32-bit float
// that the server converts to the asked rate and channel count; it is not moved to another
// source when its own goes away, so that shows as a disconnection and a failed session.
// The connection is made on first use; without a server every read fails. Safe from any
// thread.
class PulseAudioBackend final : public AudioHardware, public CaptureSystem {
public:
    PulseAudioBackend();
    ~PulseAudioBackend() override;
    PulseAudioBackend(const PulseAudioBackend&) = delete;
    PulseAudioBackend& operator=(const PulseAudioBackend&) = delete;

    std::optional<std::vector<DeviceID>> deviceIDs() override;
    std::optional<DeviceID> defaultInputDevice() override;
    std::optional<std::vector<std::uint32_t>> inputStreamChannels(DeviceID device) override;
    std::optional<std::string> name(DeviceID device) override;
    std::optional<double> nominalSampleRate(DeviceID device, PropertyScope scope) override;
    std::optional<std::string> uid(DeviceID device) override;
    std::optional<std::uint32_t> transportType(DeviceID device) override;

    bool hasDevice(const std::string& uid) override;
    std::shared_ptr<CaptureSession> makeSession(const std::string& uid, const OutputSettings& settings,
                                                std::shared_ptr<SampleBufferDelegate> delegate,
                                                dispatch::Queue& delegateQueue) override;
    std::unique_ptr<Observation> observeDisconnections(dispatch::Queue& queue,
                                                       std::function<void(const std::string&)> handler) override;
    std::unique_ptr<Observation>
    observeRuntimeErrors(const CaptureSession& session, dispatch::Queue& queue,
                         std::function<void(const std::optional<std::string>&)> handler) override;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace platform::audio::capture
