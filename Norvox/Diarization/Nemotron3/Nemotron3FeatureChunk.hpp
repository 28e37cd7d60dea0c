#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// One chunk of mel features as the Nemotron 3 front ends cut it: frame-major
// [chunkMelFrames x melFeatures] values, zero-padded after the real frames; `length` real mel
// frames from offset 0, of which `leftOffset` are left context before the core and
// `rightOffset` look-ahead after it.
struct Nemotron3FeatureChunk {
    std::vector<float> features;
    std::int64_t length = 0;
    std::int64_t leftOffset = 0;
    std::int64_t rightOffset = 0;

    friend bool operator==(const Nemotron3FeatureChunk&, const Nemotron3FeatureChunk&) = default;
};

} // namespace norvox
