#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// A shipped voice: the flow-LM key-value cache after the voice was fed, one entry per layer.
// A plain value; not synchronised.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        std::vector<float> cache; // shape [2, 1, cacheSeqLen, 16, 64], row-major; keys then values
        std::int64_t offset = 0;  // filled positions of the cache
    };
    std::vector<LayerCache> layers; // in layer order 0, 1, 2, ...
    std::int64_t cacheSeqLen = 0;   // dimension 2 of the cache shape
};

} // namespace norvox
