#pragma once

#include "platform/core/LocalizedError.hpp"
#include "platform/dispatch/Queue.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::audio::capture {

// The sample format a capture delivers: 32-bit float, interleaved, at this rate and channel
// count (the system converts from the device's own format).
struct OutputSettings {
    double sampleRate = 16000; // Hz
    std::uint32_t channels = 1;
};

// One buffer of captured audio. `samples` is absent when the buffer's audio could not be read
// (the buffer still counts); otherwise it holds at least sampleCount * channels floats.
struct SampleBuffer {
    std::int64_t sampleCount = 0;
    std::optional<std::vector<float>> samples;
};

// Receives the buffers of a session, one at a time, on the queue given with it.
class SampleBufferDelegate {
public:
    virtual ~SampleBufferDelegate() = default;
    virtual void didOutput(SampleBuffer buffer) = 0;
};

// A capture from one device. Starting and stopping may block: call them off the main thread,
// from one queue. Buffers arrive only while running; a few may still arrive after stopping.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    virtual void startRunning() = 0;
    virtual void stopRunning() = 0;
};

// Where the set-up of a capture session failed.
class CaptureSetupError : public LocalizedError {
public:
    enum class Stage {
        deviceInput,   // the device could not be opened as an input; the description says why
        sessionInput,  // the session did not accept the input
        sessionOutput, // the session did not accept the output format
    };
    CaptureSetupError(Stage stage, const std::string& description) : LocalizedError(description), stage_(stage) {}
    Stage stage() const { return stage_; }

private:
    Stage stage_;
};

// A registered observer; destroying it removes the observer, and nothing is delivered to it
// afterwards (destroy it on the queue it was registered with).
class Observation {
public:
    virtual ~Observation() = default;
};

// Capture devices and sessions. Safe to call from any thread.
class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;

    // Whether a capture device with this unique identifier exists now.
    virtual bool hasDevice(const std::string& uid) = 0;
    // A stopped session capturing the device in `settings`, delivering to `delegate` on
    // `delegateQueue`. Throws CaptureSetupError.
    virtual std::shared_ptr<CaptureSession> makeSession(const std::string& uid, const OutputSettings& settings,
                                                        std::shared_ptr<SampleBufferDelegate> delegate,
                                                        dispatch::Queue& delegateQueue) = 0;
    // `handler` gets the unique identifier of every device that goes away, on `queue`.
    virtual std::unique_ptr<Observation> observeDisconnections(dispatch::Queue& queue,
                                                               std::function<void(const std::string& uid)> handler) = 0;
    // `handler` gets the description (when there is one) of a failure of the running session.
    virtual std::unique_ptr<Observation>
    observeRuntimeErrors(const CaptureSession& session, dispatch::Queue& queue,
                         std::function<void(const std::optional<std::string>& description)> handler) = 0;
};

} // namespace platform::audio::capture
