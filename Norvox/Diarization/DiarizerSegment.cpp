/*
 * Builds speech segments from frames or from seconds and grows them in place, by merging another
 * segment or moving an edge outward; the growing steps never shorten a span.
 */
#include "Norvox/Diarization/DiarizerSegment.hpp"

#include "Norvox/Diarization/FrameCount.hpp"

#include <algorithm>

namespace norvox {

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                                 bool finalized, float frameDurationSeconds, float activity)
    : id(platform::Uuid::random()), speakerIndex(speakerIndex), startFrame(startFrame), endFrame(endFrame),
      isFinalized(finalized), activity(activity), frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    return DiarizerSegment(speakerIndex, framesFromSeconds(startTime, frameDurationSeconds, "startTime"),
                           framesFromSeconds(endTime, frameDurationSeconds, "endTime"), finalized, frameDurationSeconds,
                           activity);
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
    // Both lengths are taken before the edges move, since length() is computed from them.
    const auto a = static_cast<float>(length());
    const auto b = static_cast<float>(other.length());
    // The weights are segment lengths, so a gap between the two counts for nothing: [0, 10) at 0.5
    // and [20, 50) at 0.9 give (5 + 27) / 40 = 0.8. Two empty segments give 0 instead of a
    // division by zero.
    activity = a + b > 0 ? (activity * a + other.activity * b) / (a + b) : 0;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

void DiarizerSegment::extendEnd(std::int64_t frame) { endFrame = std::max(endFrame, frame); }

void DiarizerSegment::extendStart(std::int64_t frame) { startFrame = std::min(startFrame, frame); }

} // namespace norvox
