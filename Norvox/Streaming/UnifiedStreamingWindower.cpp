#include "Norvox/Streaming/UnifiedStreamingWindower.hpp"

#include <algorithm>

namespace norvox {

std::optional<UnifiedStreamingWindower::Plan> UnifiedStreamingWindower::nextWindow(std::int64_t totalSamples,
                                                                                   bool isFinal) {
    if (finalFlushEmitted_) return std::nullopt;
    const std::int64_t frame = config_.frameSamples;
    const auto step = consumedSamples_ == 0 ? config_.chunkSamples() + config_.rightSamples() : config_.chunkSamples();
    const auto needed = consumedSamples_ + step;
    std::int64_t end = needed;
    if (totalSamples < needed) {
        // Short of a whole step only an ended stream gets a window: over the rest of the stream,
        // or once more over the audio already planned, so that its right context gets decoded.
        const bool flush =
            isFinal && (consumedSamples_ < totalSamples || (totalSamples >= 1 && consumedSamples_ == totalSamples));
        if (!flush) return std::nullopt;
        end = totalSamples;
    }
    const bool last = isFinal && end >= totalSamples;
    if (last) finalFlushEmitted_ = true;
    auto start = std::max<std::int64_t>(end - config_.windowSamples(), 0);
    start += (frame - start % frame) % frame;
    consumedSamples_ = end;
    return Plan{start, end, start / frame, last ? 0 : config_.rightFrames};
}

} // namespace norvox
