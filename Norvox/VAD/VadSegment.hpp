#pragma once

#include <cstdint>

namespace norvox {

// One speech segment of a signal, in seconds from its start. A plain value.
struct VadSegment {
    double startTime = 0;
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    // startTime × rate and endTime × rate truncated toward zero (a time that is not a number
    // gives 0; one beyond the 64-bit range the nearest limit).
    std::int64_t startSample(double sampleRate = 16000) const;
    std::int64_t endSample(double sampleRate = 16000) const;
    // endSample − startSample.
    std::int64_t sampleCount(double sampleRate = 16000) const;

    friend bool operator==(const VadSegment&, const VadSegment&) = default;
};

} // namespace norvox
