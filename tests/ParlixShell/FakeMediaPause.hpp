#pragma once

#include "ParlixShell/Media/MediaPause.hpp"

#include <functional>

namespace testsupport {

// Counts the pauses and resumes asked for, and tells of the settling at quit.
struct FakeMediaPause final : parlix::MediaPause {
    void pauseForRecording() override { ++pauses; }
    void resumeAfterRecording() override { ++resumes; }
    void abandonDebtOnQuit() override {
        if (onQuit) onQuit();
    }

    int pauses = 0;
    int resumes = 0;
    std::function<void()> onQuit;
};

} // namespace testsupport
