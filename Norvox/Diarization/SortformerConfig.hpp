#pragma once

#include "Norvox/Hub/ModelNames+Diarization.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace norvox {

// The streaming Sortformer configuration, a value type. Chunk lengths and contexts count
// subsampled frames. ModelNames::Sortformer::defaultConfiguration (below) gives the values of
// each model variant.
struct SortformerConfig {
    std::optional<ModelNames::Sortformer::Variant> modelVariant; // the model the values belong to
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    std::int64_t numSpeakers = 4;             // speakers tracked (count)
    std::int64_t preEncoderDims = 512;        // pre-encoder width (values)
    std::int64_t subsamplingFactor = 8;       // mel frames per model frame
    std::int64_t chunkLen = 6;                // model frames per chunk
    std::int64_t chunkLeftContext = 1;        // model frames of left context
    std::int64_t chunkRightContext = 7;       // model frames of right context
    std::int64_t fifoLen = 40;                // model frames in the FIFO
    std::int64_t spkcacheLen = 188;           // model frames in the speaker cache
    std::int64_t spkcacheUpdatePeriod = 31;   // model frames between speaker-cache updates
    std::int64_t spkcacheSilFramesPerSpk = 3; // silence frames kept per speaker
    bool debugMode = false;                   // extra diagnostics
    std::int64_t sampleRate = 16000;          // audio samples per second (Hz)
    std::int64_t melWindow = 400;             // mel window (samples)
    std::int64_t melStride = 160;             // mel hop (samples)
    std::int64_t melFeatures = 128;           // mel bands (count)
    float silenceThreshold = 0.2f;            // speech probability below which a frame is silence
    float predScoreThreshold = 0.25f;         // prediction score threshold
    float scoresBoostLatest = 0.05f;          // boost for the latest frames' scores
    float strongBoostRate = 0.75f;            // strong boost rate
    float weakBoostRate = 1.5f;               // weak boost rate
    float minPosScoresRate = 0.5f;            // least rate of positive scores
    std::int64_t maxIndex = 99999;            // largest frame index
};

} // namespace norvox

// What the Sortformer engine adds to the hub's variant names: each variant's configuration.
namespace norvox::ModelNames::Sortformer {

// The streaming configuration that goes with the variant.
SortformerConfig defaultConfiguration(Variant variant);
// Whether `config` has the variant's frame budget, FIFO length and speaker-cache length.
bool isCompatible(Variant variant, const SortformerConfig& config);
// The bundle of the configuration's variant at its precision; none when it names no variant.
std::optional<std::string> bundle(const SortformerConfig& config);

} // namespace norvox::ModelNames::Sortformer
