#pragma once

#include <cstdint>

namespace norvox {

// One decoded token of the long-audio path: its id, its global encoder frame (counted from the
// start of the recording), its confidence and the frames it lasted. Streams of them are lists in
// time order. A plain value.
struct ChunkToken {
    std::int64_t token = 0;     // vocabulary id
    std::int64_t timestamp = 0; // global encoder frame (1280 samples, 80 ms)
    float confidence = 0;       // probability in [0, 1]
    std::int64_t duration = 0;  // encoder frames

    friend bool operator==(const ChunkToken&, const ChunkToken&) = default;
};

} // namespace norvox
