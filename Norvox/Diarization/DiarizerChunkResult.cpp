/*
 * Stores one chunk's finalized and tentative rows and reads both through one bounds-checked
 * lookup, so a frame or slot outside them gives silence instead of an error.
 */
#include "Norvox/Diarization/DiarizerChunkResult.hpp"

namespace norvox {
namespace {

float valueAt(const std::vector<float>& rows, std::int64_t frameCount, std::int64_t speaker, std::int64_t frame,
              std::int64_t numSpeakers) {
    // The slot check cannot be left to the index test below: with 3 slots, frame 0 and speaker 3
    // would give index 3, which is frame 1's slot 0.
    if (frame < 0 || speaker < 0 || frame >= frameCount || speaker >= numSpeakers) return 0;
    // Counts that claim more rows than the array holds read as silence, not past the end.
    const auto index = static_cast<std::size_t>(frame * numSpeakers + speaker);
    // Frame 2, slot 1 of 3 is index 7; an array of only 6 values gives 0 there.
    return index < rows.size() ? rows[index] : 0;
}

} // namespace

DiarizerChunkResult::DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                                         std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                                         std::int64_t tentativeFrameCount)
    : finalizedPredictions(std::move(finalizedPredictions)), finalizedFrameCount(finalizedFrameCount),
      startFrame(startFrame), tentativePredictions(std::move(tentativePredictions)),
      tentativeFrameCount(tentativeFrameCount) {}

float DiarizerChunkResult::probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
    return valueAt(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(std::int64_t speaker, std::int64_t frame,
                                                std::int64_t numSpeakers) const {
    return valueAt(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

} // namespace norvox
