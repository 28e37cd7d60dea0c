#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvox {

// The whole recording's sliding-window segmentation, a value type. Every window has the same
// frames, classes and speakers, so each table is one buffer in window, frame, class (or speaker)
// order: a long recording costs its values and no per-row allocations. The accessors give one
// window or one frame row; their chunk and frame must lie inside the stored windows.
struct SegmentationOutput {
    std::vector<float> logProbs;       // numChunks × numFrames × numClasses, log-softmax
    std::vector<float> speakerWeights; // numChunks × numFrames × numSpeakers, 0 or 1, 3 speakers
    std::int64_t numChunks = 0;        // windows
    std::int64_t numFrames = 0;        // frames per window, from the model output
    std::int64_t numSpeakers = 3;      // local speakers per window
    std::vector<double> chunkOffsets;  // start of each window (seconds)
    double frameDuration = 0;          // window duration / numFrames (seconds)
    std::int64_t numClasses = 0;       // classes per frame in logProbs, from the model output

    // Windows whose speaker rows (or log-probability rows) the buffers hold.
    std::int64_t storedWeightWindows() const { return storedWindows(speakerWeights, numSpeakers); }
    std::int64_t storedLogProbWindows() const { return storedWindows(logProbs, numClasses); }

    // One window's speaker rows (numFrames × numSpeakers) or the row of one of its frames.
    std::span<const float> speakerWeightsOf(std::int64_t chunk) const {
        return slice(speakerWeights, chunk * numFrames * numSpeakers, numFrames * numSpeakers);
    }
    std::span<const float> speakerWeightsOf(std::int64_t chunk, std::int64_t frame) const {
        return slice(speakerWeights, (chunk * numFrames + frame) * numSpeakers, numSpeakers);
    }
    // One window's log-probability rows (numFrames × numClasses) or the row of one of its frames.
    std::span<const float> logProbsOf(std::int64_t chunk) const {
        return slice(logProbs, chunk * numFrames * numClasses, numFrames * numClasses);
    }
    std::span<const float> logProbsOf(std::int64_t chunk, std::int64_t frame) const {
        return slice(logProbs, (chunk * numFrames + frame) * numClasses, numClasses);
    }

    // A window's rows as the nested lists a SegmentationChunk carries (none beyond the stored windows).
    std::vector<std::vector<float>> speakerWeightRows(std::int64_t chunk) const {
        return chunk < storedWeightWindows() ? rows(speakerWeightsOf(chunk), numSpeakers)
                                             : std::vector<std::vector<float>>{};
    }
    std::vector<std::vector<float>> logProbRows(std::int64_t chunk) const {
        return chunk < storedLogProbWindows() ? rows(logProbsOf(chunk), numClasses) : std::vector<std::vector<float>>{};
    }

private:
    std::int64_t storedWindows(const std::vector<float>& values, std::int64_t width) const {
        const auto window = std::max<std::int64_t>(numFrames, 0) * std::max<std::int64_t>(width, 0);
        return window > 0 ? static_cast<std::int64_t>(values.size()) / window : 0;
    }
    static std::span<const float> slice(const std::vector<float>& values, std::int64_t from, std::int64_t count) {
        return std::span(values).subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
    }
    static std::vector<std::vector<float>> rows(std::span<const float> values, std::int64_t width) {
        std::vector<std::vector<float>> result;
        result.reserve(values.size() / static_cast<std::size_t>(width));
        for (std::size_t at = 0; at < values.size(); at += static_cast<std::size_t>(width))
            result.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(at),
                                values.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(width)));
        return result;
    }
};

} // namespace norvox
