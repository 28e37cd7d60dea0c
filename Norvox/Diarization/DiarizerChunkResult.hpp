#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// What a frame-level diarizer hands its timeline per chunk: final speech probabilities for the
// frames from startFrame on, and provisional ones for the frames after them, which the next chunk
// replaces. Both are frame-major: frame f, slot s at f * numSpeakers + s. A value type.
struct DiarizerChunkResult {
    DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                        std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                        std::int64_t tentativeFrameCount);

    std::vector<float> finalizedPredictions;
    std::int64_t finalizedFrameCount;
    std::int64_t startFrame; // absolute frame of the first finalized row
    std::vector<float> tentativePredictions;
    std::int64_t tentativeFrameCount;

    std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }

    // The finalized value of a slot at a frame counted from startFrame; 0 past the finalized
    // rows, past the slots, or past the array.
    float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
    // The same over the tentative rows, the frame counted from tentativeStartFrame().
    float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
};

} // namespace norvox
