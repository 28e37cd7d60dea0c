#pragma once

#include "Norvox/Vocabulary/CtcLogProbs.hpp"

#include <cstdint>

namespace norvox {

// The CTC log-probabilities the model pair gives for some audio. A plain value.
struct CtcLogProbResult {
    CtcLogProbs logProbs;
    double frameDuration = 0;          // seconds per frame
    int totalFrames = 0;               // frames in logProbs
    std::int64_t audioSamplesUsed = 0; // real (unpadded) samples the frames cover
};

} // namespace norvox
