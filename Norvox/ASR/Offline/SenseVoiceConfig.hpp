#pragma once

#include "Norvox/ASR/Offline/FrameBuckets.hpp"

#include <array>
#include <cstdint>

namespace norvox {

// The fixed numbers of the SenseVoice recognizer (no instances).
struct SenseVoiceConfig {
    SenseVoiceConfig() = delete;

    static constexpr int featureDim = 560;                             // values of a feature frame
    static constexpr std::array<int, 5> buckets = encoderFrameBuckets; // encoder input lengths (frames)
    static constexpr int maxFrames = 1800;                             // feature frames one recognition uses
    static constexpr int numQueryTokens = 4;                           // output frames the encoder adds for its queries
    static constexpr std::int32_t blankId = 0;                         // the CTC blank
    static constexpr std::int32_t defaultLanguage = 0;                 // language query of a loaded recognizer
    static constexpr std::int32_t defaultTextNorm = 15; // text-normalisation query of a loaded recognizer
    static constexpr int sampleRate = 16000;            // samples per second of every input
    static constexpr float waveformScale = 32768.0f;    // factor on each sample before the preprocessor

    // The first bucket that holds `frames` (128 for none), 1800 beyond the last.
    static constexpr int pickBucket(int frames) { return bucketHolding(frames); }
};

} // namespace norvox
