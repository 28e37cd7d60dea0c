#pragma once

#include "Norvox/Hub/ModelNames+Diarization.hpp"

#include <cstdint>

namespace norvox {

// The geometry of the whole-file Sortformer diarizer, a value type: the model's fixed window
// (384 output frames of 80 ms, 30.72 s), the mel front end it was trained with, and the two
// choices a caller makes, the model file's precision and how many output frames consecutive
// windows share.
struct OfflineSortformerConfig {
    using ModelPrecision = ModelNames::Sortformer::ModelPrecision;

    // Nothing is checked: an overlap outside [0, windowOutputFrames) is limited where it is used.
    OfflineSortformerConfig(ModelPrecision precision, std::int64_t overlapOutputFrames)
        : precision(precision), overlapOutputFrames(overlapOutputFrames) {}

    // fp16, with 100 shared output frames (8 s).
    static OfflineSortformerConfig offlineV2_1() { return {ModelPrecision::fp16, 100}; }

    static constexpr std::int64_t windowOutputFrames = 384; // output frames of one model window
    static constexpr std::int64_t subsamplingFactor = 8;    // mel frames per output frame
    static constexpr std::int64_t numSpeakers = 4;          // speaker slots of the model output
    static constexpr std::int64_t melFeatures = 128;        // mel bands
    static constexpr std::int64_t sampleRate = 16000;       // Hz
    static constexpr std::int64_t melWindow = 400;          // samples
    static constexpr std::int64_t melStride = 160;          // samples
    // Mel frames of one model window (3072, 30.72 s).
    static constexpr std::int64_t windowMelFrames = windowOutputFrames * subsamplingFactor;

    // Seconds per output frame, in float (0.08).
    static float frameDurationSeconds() {
        return static_cast<float>(subsamplingFactor * melStride) / static_cast<float>(sampleRate);
    }

    friend bool operator==(const OfflineSortformerConfig&, const OfflineSortformerConfig&) = default;

    ModelPrecision precision;         // numeric form of the model file
    std::int64_t overlapOutputFrames; // output frames shared by consecutive windows
};

} // namespace norvox
