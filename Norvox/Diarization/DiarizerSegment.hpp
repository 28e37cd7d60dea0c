#pragma once

#include "platform/core/Uuid.hpp"

#include <compare>
#include <cstdint>
#include <string>

namespace norvox {

// One speech segment of one speaker slot of a diarizer timeline, in frames: [startFrame,
// endFrame), pads included. A value type with a fresh random id per construction. Segments
// compare by frames and slot only (id, finalization, activity and frame length take no part),
// ordered by start, then end, then slot.
class DiarizerSegment {
public:
    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0);
    // Times in seconds, each rounded to the nearest frame (halves away from zero). Throws
    // std::invalid_argument for a frame duration that is not positive and finite, or a time
    // whose frame count is not finite or beyond 64 bits.
    static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0);

    platform::Uuid id;
    std::int64_t speakerIndex; // the slot
    std::int64_t startFrame;   // first frame (onset pad included)
    std::int64_t endFrame;     // frame after the last one (offset pad included)
    bool isFinalized;          // can no longer change
    float activity;            // mean activity of the segment's active frames; 0 when none counted

    float frameDurationSeconds() const { return frameDurationSeconds_; }
    std::int64_t length() const { return endFrame - startFrame; }
    float duration() const { return frameDurationSeconds_ * static_cast<float>(length()); }
    float startTime() const { return frameDurationSeconds_ * static_cast<float>(startFrame); }
    float endTime() const { return frameDurationSeconds_ * static_cast<float>(endFrame); }
    // "Speaker " and the slot.
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // Touching segments overlap too: [0, 10) overlaps [10, 20).
    bool overlaps(const DiarizerSegment& other) const {
        return endFrame >= other.startFrame && other.endFrame >= startFrame;
    }
    // Takes the union of both spans, with the length-weighted mean of both activities.
    void absorb(const DiarizerSegment& other);
    void extendEnd(std::int64_t frame);
    void extendStart(std::int64_t frame);

    friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) {
        return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
    }
    friend std::strong_ordering operator<=>(const DiarizerSegment& a, const DiarizerSegment& b) {
        if (const auto order = a.startFrame <=> b.startFrame; std::is_neq(order)) return order;
        if (const auto order = a.endFrame <=> b.endFrame; std::is_neq(order)) return order;
        return a.speakerIndex <=> b.speakerIndex;
    }

private:
    float frameDurationSeconds_;
};

} // namespace norvox
