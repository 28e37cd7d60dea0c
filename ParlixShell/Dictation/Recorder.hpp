#pragma once

#include "ParlixShell/Dictation/Devices.hpp"
#include "ParlixShell/Dictation/RecorderTrouble.hpp"
#include "platform/audio/capture/AudioHardware.hpp"
#include "platform/audio/capture/CaptureSystem.hpp"
#include "platform/dispatch/Queue.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// Records one recording at a time from the chosen microphone, delivered as 16 kHz mono float,
// and keeps the samples until stop(). It reports the first buffer (the recording is live) and
// trouble (no buffer within the watchdog time, the device gone, the capture failed), keeps a
// smoothed level for the meter and counts the buffers and the unreadable ones. Every opening
// and every stop raises a generation; buffers, notices and delayed checks of an earlier
// generation are dropped, so nothing of an old opening leaks into the current one.
//
// Threads: start(), stop() and the accessors without "under the lock" run on the main thread,
// and the callbacks arrive there. Sessions start and stop on the session queue; buffers are
// handled on the tap queue. One mutex guards the samples, the generation, the counters, the
// first-buffer delay and the level; it is held only for one buffer's bookkeeping.
class Recorder {
public:
    enum class State { idle, opening, running };

    struct Dependencies {
        platform::audio::capture::AudioHardware& hardware;
        platform::audio::capture::CaptureSystem& capture;
        platform::dispatch::Queue& mainQueue; // its clock times the watchdog and the delays
        // The name of the wanted input device; empty: the system input. Default: always empty.
        std::function<std::string()> wantedDevice = {};
        std::function<void(std::string_view)> log = {}; // default: the application log

        // Queues for starting and stopping sessions and for the buffers; the recorder makes
        // its own labelled serial queues when these are null.
        platform::dispatch::Queue* sessionQueue = nullptr;
        platform::dispatch::Queue* tapQueue = nullptr;
        double firstBufferTimeout = 3.0; // s, from opening to the noBuffers trouble
    };

    using OnLive = std::function<void()>;
    using OnTrouble = std::function<void(RecorderTrouble)>;

    explicit Recorder(Dependencies dependencies);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Opens the chosen microphone and asks the session to start; the first buffer and any
    // trouble are reported later through the callbacks. Throws Devices::InputError, or a
    // PlatformError (domain "Parlix", code 2) when a recording is already open.
    void start(OnLive onLive, OnTrouble onTrouble);
    // Closes the device and hands back every sample of the recording.
    std::vector<float> stop();

    // The silence test: fewer than 2 % of the 50 ms blocks hold a sample louder than 0.02.
    static bool isSilence(const std::vector<float>& samples);

    State state() const;
    bool isOpen() const { return state() != State::idle; }
    std::string deviceLabel() const;
    double inputRate() const;
    std::optional<std::string> lastNotice() const;
    // Uptime on the main queue's clock when the first buffer reached the main thread.
    std::optional<double> liveAt() const;
    // Under the lock, from any thread:
    float level() const;
    std::int64_t buffersSeen() const;
    std::optional<double> firstBufferAfter() const;

    struct Core;

private:
    std::unique_ptr<platform::dispatch::Queue> ownSessionQueue_;
    std::unique_ptr<platform::dispatch::Queue> ownTapQueue_;
    std::shared_ptr<Core> core_;
};

} // namespace parlix
