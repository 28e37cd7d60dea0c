#pragma once

namespace norvox {

// Settings of the chunked diarizer, a value type. The speaker database derives its thresholds
// from clusteringThreshold: a match below 1.2 times it, an embedding update below 0.8 times it.
struct DiarizerConfig {
    float clusteringThreshold = 0.7f;        // cosine distance the database thresholds derive from
    float minSpeechDuration = 1.0f;          // shortest emitted segment and new speaker (seconds)
    float minEmbeddingUpdateDuration = 2.0f; // handed to the speaker database (seconds)
    float minSilenceGap = 0.5f;              // carried for callers; no stage reads it (seconds)
    int numClusters = -1;                    // carried for callers; -1 means not fixed (count)
    float minActiveFramesCount = 10.0f;      // least summed activity of a slot in a chunk (frames)
    bool debugMode = false;                  // the result also carries the database and the timings
    float chunkDuration = 10.0f;             // chunk length, used rounded to whole seconds (seconds)
    float chunkOverlap = 0.0f;               // overlap of consecutive chunks, rounded (seconds)

    static const DiarizerConfig& defaultValue();

    friend bool operator==(const DiarizerConfig&, const DiarizerConfig&) = default;
};

} // namespace norvox
