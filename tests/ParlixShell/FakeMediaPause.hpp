#pragma once

#include "ParlixShell/Media/MediaPause.hpp"

namespace testsupport {

// Counts the pauses and resumes asked for.
struct FakeMediaPause final : parlix::MediaPause {
    void pauseForRecording() override { ++pauses; }
    void resumeAfterRecording() override { ++resumes; }

    int pauses = 0;
    int resumes = 0;
};

} // namespace testsupport
