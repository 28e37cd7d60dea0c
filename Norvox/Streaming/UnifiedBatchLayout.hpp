#pragma once

#include "Norvox/Streaming/UnifiedConfig.hpp"

#include <cstdint>
#include <vector>

namespace norvox {

// The windows of the unified whole-recording engine: the whole encoder frames that fit in 15 s,
// overlapping by at most 2 s (and at most half a window) in whole frames: 239360 samples with
// 32000 of overlap at 16 kHz. A plain value; the configuration must pass UnifiedConfig::validate().
struct UnifiedBatchLayout {
    UnifiedConfig config;

    std::int64_t windowSamples() const;
    std::int64_t overlapSamples() const;
    std::int64_t strideSamples() const { return windowSamples() - overlapSamples(); }
    // The window starts for a recording: none for no samples, 0 first, then one per stride while
    // the window before does not reach the end. Window i covers [start, min(n, start + window)).
    std::vector<std::int64_t> chunkStarts(std::int64_t totalSamples) const;
};

} // namespace norvox
