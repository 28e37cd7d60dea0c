#pragma once

#include "Norvox/Hub/ModelNames+Diarization.hpp"

#include <cstdint>
#include <optional>

namespace norvox {

// The arguments of a custom SortformerConfig; the defaults are those of the default preset.
// Frame counts are encoder frames of 80 ms.
struct SortformerConfigOptions {
    std::optional<ModelNames::Sortformer::Variant> modelVariant = ModelNames::Sortformer::Variant::fastV2_1;
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    std::int64_t chunkLen = 6;                // core frames per chunk; raised to at least 1
    std::int64_t chunkLeftContext = 1;        // frames of left context
    std::int64_t chunkRightContext = 7;       // frames of right context (look-ahead)
    std::int64_t fifoLen = 40;                // FIFO capacity (frames)
    std::int64_t spkcacheLen = 188;           // speaker-cache capacity; raised to (silence frames + 1) x 4
    std::int64_t spkcacheUpdatePeriod = 31;   // frames moved at a time; kept in [chunkLen, chunkLen + fifoLen]
    float silenceThreshold = 0.2f;            // summed probability below which a frame is silence
    std::int64_t spkcacheSilFramesPerSpk = 3; // silence frames reserved per speaker
    float predScoreThreshold = 0.25f;         // probability clamp of the frame scores, at most 1
    float scoresBoostLatest = 0.05f;          // score bonus of the newest cache frames
    float strongBoostRate = 0.75f;            // share of a speaker's quota boosted strongly
    float weakBoostRate = 1.5f;               // share of a speaker's quota boosted weakly
    float minPosScoresRate = 0.5f;            // share of positive scores from which others are dropped
    bool debugMode = false;                   // debug print of the whole-input run
};

} // namespace norvox
