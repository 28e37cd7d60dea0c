#pragma once

#include "Norvox/Vocabulary/CtcLogProbs.hpp"
#include "Norvox/Vocabulary/KeywordDetection.hpp"

#include <vector>

namespace norvox {

// What one spotting run gives: the detections, grouped by term in vocabulary order and each
// term's in increasing start frame, with the log-probabilities they were found in, so callers
// never run the encoder twice for the same audio. A plain value.
struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;
    CtcLogProbs logProbs;
    double frameDuration = 0; // seconds per frame; 0 without frames
    int totalFrames = 0;
};

} // namespace norvox
