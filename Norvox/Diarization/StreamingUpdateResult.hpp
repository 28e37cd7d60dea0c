#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// What one speaker-cache update hands the streaming diarizer: the probabilities of the chunk's
// core frames (final) and of its right context (tentative), frame-major. A value type.
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t numSpeakers = 4; // values per frame, not 0

    std::int64_t confirmedFrameCount() const { return static_cast<std::int64_t>(confirmed.size()) / numSpeakers; }
    std::int64_t tentativeFrameCount() const { return static_cast<std::int64_t>(tentative.size()) / numSpeakers; }
};

} // namespace norvox
