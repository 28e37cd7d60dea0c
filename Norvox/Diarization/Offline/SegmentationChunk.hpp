#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// One segmented window, as the segmentation stage hands it on while it runs; a value type.
struct SegmentationChunk {
    std::int64_t chunkIndex = 0;                    // index of the window in the run, from 0
    double chunkOffsetSeconds = 0;                  // start of the window (seconds)
    double frameDuration = 0;                       // seconds per frame
    std::vector<std::vector<float>> logProbs;       // [frame][class]
    std::vector<std::vector<float>> speakerWeights; // [frame][speaker], 3 speakers
};

} // namespace norvox
