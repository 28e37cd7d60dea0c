#pragma once

#include "Norvox/Diarization/SortformerConfigOptions.hpp"
#include "Norvox/Hub/ModelNames+Diarization.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace norvox {

// The streaming Sortformer configuration, a value type: the geometry every streaming model was
// exported with, the streaming geometry (chunk, contexts, FIFO, speaker cache; counted in
// encoder frames of 80 ms), the speaker-cache update's thresholds and the model variant. The
// presets pair each variant with its geometry; ModelNames::Sortformer::defaultConfiguration
// (below) gives the same values by variant.
struct SortformerConfig {
    SortformerConfig() = default;
    // The options after three clamps: chunkLen at least 1, spkcacheLen at least
    // (spkcacheSilFramesPerSpk + 1) x 4, spkcacheUpdatePeriod within [chunkLen, chunkLen + fifoLen].
    // Throws SortformerError(configurationError) when a size does not fit 64 bits.
    explicit SortformerConfig(const SortformerConfigOptions& options);

    static SortformerConfig defaultValue(); // the same value as fastV2_1()
    static SortformerConfig fastV2();
    static SortformerConfig fastV2_1();
    static SortformerConfig balancedV2();
    static SortformerConfig balancedV2_1();
    static SortformerConfig highContextV2();
    static SortformerConfig highContextV2_1();
    static SortformerConfig efficientV2_1();

    // subsamplingFactor x melStride / sampleRate, in float (0.08 s).
    float frameDurationSeconds() const;
    // Mel frames of one model input: core and both contexts. Throws
    // SortformerError(configurationError) when the product does not fit 64 bits.
    std::int64_t chunkMelFrames() const;
    // Mel frames of a chunk's core.
    std::int64_t coreFrames() const;
    // Whether a model made for `other` accepts this configuration's inputs: the same
    // chunkMelFrames, fifoLen and spkcacheLen (variant, thresholds and the split into core and
    // contexts are not compared).
    bool isCompatible(const SortformerConfig& other) const;
    // What the streaming diarizer, its models and the feature loader size their buffers with:
    // the fixed geometry and chunkLen positive, the contexts, FIFO and speaker-cache sizes not
    // negative, chunkMelFrames within 64 bits. The initialiser stores negative values as given
    // (and the fields can be set), so users check here; throws
    // SortformerError(configurationError) naming the first field out of range.
    void checkStreamingGeometry() const;
    // Mel values of two chunks with their contexts: (chunkMelFrames + coreFrames) x melFeatures,
    // the streaming diarizer's feature buffer; for a geometry that passed the check.
    std::int64_t featureBufferValues() const;

    friend bool operator==(const SortformerConfig&, const SortformerConfig&) = default;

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
