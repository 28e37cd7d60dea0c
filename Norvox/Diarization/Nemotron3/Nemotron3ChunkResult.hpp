#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// The speaker probabilities of one chunk's valid core at 10 ms resolution, frame-major
// [frameCount x numSpeakers], as the model gives them.
struct Nemotron3ChunkResult {
    std::vector<float> probabilities;
    std::int64_t frameCount = 0; // 10 ms frames
    std::int64_t numSpeakers = 0;

    friend bool operator==(const Nemotron3ChunkResult&, const Nemotron3ChunkResult&) = default;
};

} // namespace norvox
