#pragma once

namespace norvox {

// The geometry and model constants of a Parakeet unified streaming or offline engine: encoder
// frames of left context, chunk and right context, and the widths, counts and ids of its models.
// A plain value.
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

    friend bool operator==(const UnifiedConfig&, const UnifiedConfig&) = default;
};

} // namespace norvox
