#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// One embedding of one local speaker of one segmentation chunk, with its span and PLDA
// features; a value type.
struct TimedEmbedding {
    std::int64_t chunkIndex = 0;     // the segmentation chunk
    std::int64_t speakerIndex = 0;   // local speaker slot within the chunk
    std::int64_t startFrame = 0;     // first frame of the speaker's span in the chunk
    std::int64_t endFrame = 0;       // last frame of the span, inclusive
    std::vector<float> frameWeights; // the mask the embedding was pooled with, one per chunk frame
    double startTime = 0;            // chunk offset + frame duration × startFrame (seconds)
    double endTime = 0;              // chunk offset + frame duration × (endFrame + 1) (seconds)
    std::vector<float> embedding256; // the speaker embedding
    std::vector<double> rho128;      // its PLDA features
};

} // namespace norvox
