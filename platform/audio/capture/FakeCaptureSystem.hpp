#pragma once

#include "platform/audio/capture/CaptureSystem.hpp"

#include <mutex>
#include <set>

namespace platform::audio::capture {

class FakeCaptureSystem;

// A session of the fake: the test feeds it buffers, which reach the delegate on its queue
// (whether or not the session runs, as late buffers do), and reads what was asked of it.
class FakeCaptureSession final : public CaptureSession {
public:
    FakeCaptureSession(std::string uid, OutputSettings settings, std::shared_ptr<SampleBufferDelegate> delegate,
                       dispatch::Queue& queue);

    void startRunning() override;
    void stopRunning() override;

    void deliver(std::vector<float> samples);
    void deliverUnreadable(std::int64_t sampleCount);
    void deliverEmpty();

    const std::string& uid() const { return uid_; }
    const OutputSettings& settings() const { return settings_; }
    bool isRunning() const;
    int startCount() const;
    int stopCount() const;

private:
    void post(SampleBuffer buffer);

    std::string uid_;
    OutputSettings settings_;
    std::shared_ptr<SampleBufferDelegate> delegate_;
    dispatch::Queue& queue_;
    mutable std::mutex mutex_;
    bool running_ = false;
    int starts_ = 0;
    int stops_ = 0;
};

// Capture devices and sessions for tests. Devices are unique identifiers the test adds;
// failSetup() makes the next session set-up fail at a stage; disconnect() and failSession()
// post the notices to their observers. Safe from any thread.
class FakeCaptureSystem final : public CaptureSystem {
public:
    FakeCaptureSystem();
    ~FakeCaptureSystem() override;

    void addDevice(const std::string& uid);
    void failSetup(CaptureSetupError::Stage stage, std::string description);
    // Removes the device and tells the disconnection observers.
    void disconnect(const std::string& uid);
    void failSession(const CaptureSession& session, std::optional<std::string> description);

    std::vector<std::shared_ptr<FakeCaptureSession>> sessions() const;
    std::shared_ptr<FakeCaptureSession> lastSession() const;
    std::size_t liveObservations() const;

    bool hasDevice(const std::string& uid) override;
    std::shared_ptr<CaptureSession> makeSession(const std::string& uid, const OutputSettings& settings,
                                                std::shared_ptr<SampleBufferDelegate> delegate,
                                                dispatch::Queue& delegateQueue) override;
    std::unique_ptr<Observation> observeDisconnections(dispatch::Queue& queue,
                                                       std::function<void(const std::string&)> handler) override;
    std::unique_ptr<Observation>
    observeRuntimeErrors(const CaptureSession& session, dispatch::Queue& queue,
                         std::function<void(const std::optional<std::string>&)> handler) override;

    struct Observers;

private:
    mutable std::mutex mutex_;
    std::set<std::string> devices_;
    std::optional<std::pair<CaptureSetupError::Stage, std::string>> setupFailure_;
    std::vector<std::shared_ptr<FakeCaptureSession>> sessions_;
    std::shared_ptr<Observers> observers_;
};

} // namespace platform::audio::capture
