#pragma once

#include <cstdint>

namespace norvox {

// One planned chunk start of the long-audio path. A plain value.
struct ChunkStartDecision {
    std::int64_t start = 0;       // sample index at which the chunk's own content begins
    bool useWarmupPrefix = false; // decode the chunk with a warm-up prefix of earlier audio

    friend bool operator==(const ChunkStartDecision&, const ChunkStartDecision&) = default;
};

} // namespace norvox
