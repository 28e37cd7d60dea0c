#pragma once

#include <cstdint>

namespace norvox {

// The best alignment of a token sequence inside a frame window: its score per non-wildcard
// token (−infinity when nothing could be aligned; the most negative finite float when the
// window holds no path) and its frame range in the whole sequence.
struct ConstrainedKeywordScore {
    float score = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
};

} // namespace norvox
