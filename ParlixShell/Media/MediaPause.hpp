#pragma once

namespace parlix {

// Media playback held still for the length of a recording.
//
// Main thread only.
class MediaPause {
public:
    virtual ~MediaPause() = default;

    // The microphone has started.
    virtual void pauseForRecording() = 0;
    // The recording finished, was cancelled or failed.
    virtual void resumeAfterRecording() = 0;
    // The application quits: a pause still owed is settled without waiting.
    virtual void abandonDebtOnQuit() = 0;
};

} // namespace parlix
