#pragma once

#include "ParlixShell/Dictation/Recorder.hpp"
#include "platform/audio/capture/MicrophoneAccess.hpp"
#include "platform/dispatch/Queue.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace parlix {

// A diagnostic run of the microphone road without the rest of the application: when
// PARLIX_AUDIO_SELFTEST holds a positive whole number N at launch, the microphone is opened
// and closed N times through the real recorder, with pauses of 0, 2 and 10 s in turn, each
// opening is logged, and the process ends with status 0 when no opening failed, else 1.
// Everything runs on the main queue.
class AudioSelfTest {
public:
    struct Dependencies {
        Recorder& recorder;
        platform::audio::capture::MicrophoneAccess& access;
        platform::dispatch::Queue& mainQueue;
        std::function<void(std::string_view)> log;
        std::function<void(int status)> exit; // ends the process
    };

    AudioSelfTest() = delete;

    // PARLIX_AUDIO_SELFTEST as a decimal integer (an optional sign, then digits only, within
    // 64 bits); absent when missing, malformed or below 1.
    static std::optional<std::int64_t> cyclesAsked();
    // Starts the test and returns at once.
    static void run(std::int64_t cycles, Dependencies dependencies);
};

} // namespace parlix
