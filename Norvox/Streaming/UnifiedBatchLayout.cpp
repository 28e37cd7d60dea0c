/*
 * Plans the windows of a recording in samples: dividing by the frame and multiplying back rounds
 * window and overlap down to whole encoder frames, so the stride and each start are whole frames
 * too.
 */
#include "Norvox/Streaming/UnifiedBatchLayout.hpp"

#include <algorithm>

namespace norvox {

std::int64_t UnifiedBatchLayout::windowSamples() const {
    const std::int64_t frame = config.frameSamples;
    return static_cast<std::int64_t>(config.sampleRate) * 15 / frame * frame;
}

std::int64_t UnifiedBatchLayout::overlapSamples() const {
    const std::int64_t frame = config.frameSamples;
    return std::min<std::int64_t>(windowSamples() / 2, 2 * static_cast<std::int64_t>(config.sampleRate)) / frame *
           frame;
}

std::vector<std::int64_t> UnifiedBatchLayout::chunkStarts(std::int64_t totalSamples) const {
    if (totalSamples < 1) return {};
    std::vector<std::int64_t> starts{0};
    const auto stride = strideSamples();
    // A stride of 0 (a window of one frame) would plan the same window for ever.
    if (stride < 1 || stride >= totalSamples) return starts;
    // start + overlap is where the previous window ends: 239360 samples give one window, 239361
    // add a second at 207360.
    for (std::int64_t start = stride; start + overlapSamples() < totalSamples; start += stride)
        starts.push_back(start);
    return starts;
}

} // namespace norvox
