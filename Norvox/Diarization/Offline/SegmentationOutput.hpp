#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// The whole recording's sliding-window segmentation, a value type.
struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;       // [window][frame][class], log-softmax
    std::vector<std::vector<std::vector<float>>> speakerWeights; // [window][frame][speaker], 0 or 1, 3 speakers
    std::int64_t numChunks = 0;                                  // windows
    std::int64_t numFrames = 0;                                  // frames per window, from the model output
    std::int64_t numSpeakers = 3;                                // local speakers per window
    std::vector<double> chunkOffsets;                            // start of each window (seconds)
    double frameDuration = 0;                                    // window duration / numFrames (seconds)
};

} // namespace norvox
