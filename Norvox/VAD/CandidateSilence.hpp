#pragma once

#include <cstdint>

namespace norvox {

// A silence inside a speech segment that may become the split point of over-long speech.
struct CandidateSilence {
    std::int64_t start = 0;    // sample position where the silence began
    std::int64_t duration = 0; // samples
    float minProbability = 1;  // lowest chunk probability seen during it

    std::int64_t end() const { return start + duration; }
};

} // namespace norvox
