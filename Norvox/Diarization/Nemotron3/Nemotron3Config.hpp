#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvox {

// The one configuration value of the Nemotron 3 streaming diarizer: the geometry the compiled
// model was exported with (fixed: speaker slots, embedding width, subsampling, mel bands, sample
// rate, upsampling of the 10 ms output), the streaming geometry (all counts in 80 ms encoder
// frames), the thresholds of the speaker-cache update, the compiled model's file name and whether
// it is the split-graph form. A plain value; copied into every consumer, never changed by them.
struct Nemotron3Config {
    // The geometry the model was exported with; the same for every preset.
    static constexpr std::int64_t numSpeakers = 8;       // speaker slots of the output
    static constexpr std::int64_t preEncoderDims = 512;  // width of one cache or FIFO embedding row
    static constexpr std::int64_t subsamplingFactor = 8; // 10 ms mel frames per encoder frame
    static constexpr std::int64_t melFeatures = 128;     // mel bands per feature frame
    static constexpr std::int64_t sampleRate = 16000;    // Hz
    static constexpr std::int64_t upsampleFactor = 8;    // 10 ms output rows per encoder frame
    static constexpr std::int64_t maxIndex = 99999;      // marker of an unfilled cache slot
    static constexpr float outputFrameSeconds = 0.01f;   // duration of one 10 ms output row

    Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                    std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                    std::string modelFileName, bool splitGraph);

    std::int64_t chunkLen;                    // core encoder frames of one chunk
    std::int64_t chunkLeftContext;            // left-context encoder frames before the core
    std::int64_t chunkRightContext;           // look-ahead encoder frames after the core
    std::int64_t fifoLen;                     // FIFO capacity, encoder frames
    std::int64_t spkcacheLen;                 // speaker-cache capacity, encoder frames
    std::int64_t spkcacheUpdatePeriod;        // frames moved into the cache when the FIFO overflows
    float silenceThreshold = 0.2f;            // kept and copied only: empty slots take the learned silence
    float predScoreThreshold = 0.25f;         // probability floor of the cache scores
    float scoresBoostLatest = 0.05f;          // bonus of the newest rows in a compression (only when positive)
    float strongBoostRate = 0.75f;            // share of a speaker's quota boosted twice
    float weakBoostRate = 1.5f;               // share of a speaker's quota boosted once
    float minPosScoresRate = 0.5f;            // share of a speaker's quota that keeps non-positive scores
    std::int64_t spkcacheSilFramesPerSpk = 1; // reserved silence rows per speaker in a compression
    bool debugMode = false;                   // kept and copied only
    std::string modelFileName;                // compiled model folder, e.g. "Nemotron3Diarizer_fast.mlmodelc"
    bool splitGraph = false;                  // the packed-input model with the projection run by the caller

    std::int64_t chunkEncFrames() const { return chunkLeftContext + chunkLen + chunkRightContext; }
    std::int64_t chunkMelFrames() const { return chunkEncFrames() * subsamplingFactor; }
    // Rows of the split graph's packed sequence: speaker cache, FIFO, chunk.
    std::int64_t packedFrames() const { return spkcacheLen + fifoLen + chunkEncFrames(); }
    // Folder of the model repository that holds the model.
    std::string hubSubdirectory() const { return splitGraph ? "split" : "monolithic/v2"; }
    double chunkSeconds() const;
    double latencySeconds() const;

    // Throws Nemotron3Error invalidState naming the field when a count is negative, the chunk
    // is empty, or a derived size would not fit the buffers (above 2^31 elements).
    void checkGeometry() const;

    static const Nemotron3Config offline;
    static const Nemotron3Config low;
    static const Nemotron3Config veryLow;
    static const Nemotron3Config ultraLow;
    static const Nemotron3Config fast;
    static const Nemotron3Config efficient;
    static const Nemotron3Config fast24;
    static const Nemotron3Config fast32;
    static const Nemotron3Config fast128;

    // The preset of a name (exact, case-sensitive), with a trailing "-int8" resolved by
    // resolving the rest and renaming the model file "..._int8.mlmodelc"; none when unknown.
    static std::optional<Nemotron3Config> preset(std::string_view name);

    friend bool operator==(const Nemotron3Config&, const Nemotron3Config&) = default;
};

} // namespace norvox
