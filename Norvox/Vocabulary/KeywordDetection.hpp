#pragma once

#include "Norvox/Vocabulary/CustomVocabularyTerm.hpp"

namespace norvox {

// One occurrence of a vocabulary term found by the keyword spotter. A plain value.
struct KeywordDetection {
    CustomVocabularyTerm term; // copied from the vocabulary
    float score = 0;           // path log-probability per non-wildcard token
    int totalFrames = 0;       // frames of the log-probabilities searched
    int startFrame = 0;        // first frame of the match
    int endFrame = 0;          // one past the last frame matched to a keyword token
    double startTime = 0;      // startFrame × frame duration, seconds
    double endTime = 0;        // endFrame × frame duration, seconds
};

} // namespace norvox
