#pragma once

#include <cstdint>
#include <string>

namespace norvox {

// The geometry and model constants of a Parakeet unified streaming or offline engine: encoder
// frames of left context, chunk and right context, and the widths, counts and ids of its models,
// with the values derived from them. The defaults are the 2080 ms streaming variant's. A plain
// value.
struct UnifiedConfig {
    int leftFrames = 70;         // encoder frames of left context
    int chunkFrames = 13;        // encoder frames of new audio per step
    int rightFrames = 13;        // encoder frames of right context
    int sampleRate = 16000;      // Hz
    int frameSamples = 1280;     // samples per encoder frame
    int melFeatures = 128;       // mel bands
    int decoderLayers = 2;       // prediction network layers
    int decoderHidden = 640;     // prediction network width
    int blankIdx = 1024;         // blank token id
    int maxSymbolsPerFrame = 10; // symbol steps per encoder frame

    // left + "_" + chunk + "_" + right, e.g. "70_13_13": the encoder bundle's suffix.
    std::string contextSuffix() const;
    // (left + chunk + right) × frameSamples.
    std::int64_t windowSamples() const {
        return static_cast<std::int64_t>(leftFrames + chunkFrames + rightFrames) * frameSamples;
    }
    std::int64_t chunkSamples() const { return static_cast<std::int64_t>(chunkFrames) * frameSamples; }
    std::int64_t rightSamples() const { return static_cast<std::int64_t>(rightFrames) * frameSamples; }
    // (chunk + right) × frameSamples × 1000 / sampleRate, truncated: 2080 for 70/13/13.
    std::int64_t latencyMs() const {
        return static_cast<std::int64_t>(chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate;
    }

    // Refuses a configuration no engine can run with ASRError::processingFailed naming the field:
    // frameSamples, sampleRate, chunkFrames, melFeatures, decoderLayers, decoderHidden or
    // maxSymbolsPerFrame below 1, or leftFrames or rightFrames below 0.
    void validate() const;

    friend bool operator==(const UnifiedConfig&, const UnifiedConfig&) = default;
};

} // namespace norvox
