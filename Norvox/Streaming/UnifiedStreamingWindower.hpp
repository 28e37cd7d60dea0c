#pragma once

#include "Norvox/Streaming/UnifiedConfig.hpp"

#include <cstdint>
#include <optional>

namespace norvox {

// Plans the encoder windows of a unified stream in stream coordinates (16 kHz samples since the
// reset): the first window reaches one chunk plus the right context into the stream, each later
// one a chunk further, every window at most windowSamples long and starting on a frame boundary.
// Once the stream has ended the last window has no right context, and after it none follow.
// decodedFrames is the engine's decode position, kept here beside the plan. A plain value.
class UnifiedStreamingWindower {
public:
    // One encoder window: samples [startSample, endSample) of the stream.
    struct Plan {
        std::int64_t startSample = 0;
        std::int64_t endSample = 0;
        std::int64_t startFrame = 0;         // startSample / frameSamples
        std::int64_t rightContextFrames = 0; // frames at the end not to decode yet; 0 in the last window

        friend bool operator==(const Plan&, const Plan&) = default;
    };

    explicit UnifiedStreamingWindower(UnifiedConfig config) : config_(config) {}

    // The next window for a stream of `totalSamples` samples so far; none while the audio does
    // not reach it (or, once the stream has ended, after the last window).
    std::optional<Plan> nextWindow(std::int64_t totalSamples, bool isFinal);

    std::int64_t consumedSamples() const { return consumedSamples_; }
    bool finalFlushEmitted() const { return finalFlushEmitted_; }
    // The global frame up to which the engine has decoded tokens.
    std::int64_t decodedFrames() const { return decodedFrames_; }
    void setDecodedFrames(std::int64_t frames) { decodedFrames_ = frames; }

    // Back to the start of a stream.
    void reset() {
        consumedSamples_ = 0;
        decodedFrames_ = 0;
        finalFlushEmitted_ = false;
    }

private:
    UnifiedConfig config_;
    std::int64_t consumedSamples_ = 0; // where the last planned window ended
    std::int64_t decodedFrames_ = 0;
    bool finalFlushEmitted_ = false;
};

} // namespace norvox
