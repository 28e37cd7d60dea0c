#pragma once

#include "Norvox/ASR/Offline/FrameBuckets.hpp"

#include <array>
#include <cstdint>

namespace norvox {

// The fixed numbers of the Paraformer recognizer (no instances).
struct ParaformerConfig {
    ParaformerConfig() = delete;

    static constexpr int sampleRate = 16000;         // samples per second of every input
    static constexpr float waveformScale = 32768.0f; // factor on each sample before the preprocessor
    static constexpr int featureDim = 560;           // width of a feature frame
    static constexpr int encoderDim = 512;           // width of an encoder frame and an acoustic embedding
    static constexpr std::array<int, 5> encoderBuckets = encoderFrameBuckets; // encoder input lengths (frames)
    static constexpr int decoderEncFrames = 512;                              // encoder frames the decoder takes
    static constexpr int decoderMaxTokens = 128;                              // acoustic embeddings the decoder takes
    static constexpr std::int32_t blankId = 0;
    static constexpr std::int32_t sosId = 1;
    static constexpr std::int32_t eosId = 2;
    static constexpr float cifThreshold = 1.0f;      // running weight at which integrate-and-fire emits
    static constexpr float cifTailThreshold = 0.45f; // weight of the silent frame after the last one

    // The first bucket that holds `frames` (128 for none), 1800 beyond the last.
    static constexpr int pickEncoderBucket(int frames) { return bucketHolding(frames); }
};

} // namespace norvox
