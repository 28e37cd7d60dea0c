#pragma once

#include "platform/core/Uuid.hpp"

#include <string>
#include <vector>

namespace norvox {

// One speaker turn of a diarization result, a value type. Each segment made gets a new random
// id, so two segments made from the same values are still told apart.
struct TimedSpeakerSegment {
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    platform::Uuid id;            // made when the segment is made
    std::string speakerId;        // the speaker's identifier in the speaker database
    std::vector<float> embedding; // the embedding of the slot that produced the turn
    float startTimeSeconds;       // from the start of the recording (seconds)
    float endTimeSeconds;         // (seconds)
    float qualityScore;           // confidence-like score

    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

} // namespace norvox
