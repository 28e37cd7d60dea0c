/*
 * Builds one speaker segment, moving the identifier string and embedding into place, storing times
 * and score as given, and drawing a fresh random id.
 */
#include "Norvox/Diarization/TimedSpeakerSegment.hpp"

namespace norvox {

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id(platform::Uuid::random()), speakerId(std::move(speakerId)), embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds), endTimeSeconds(endTimeSeconds), qualityScore(qualityScore) {}

} // namespace norvox
