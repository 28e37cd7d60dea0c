#pragma once

#include "Norvox/Diarization/SortformerConfig.hpp"
#include "Norvox/Diarization/SortformerStreamingState.hpp"
#include "Norvox/Diarization/StreamingUpdateResult.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace norvox {

// The update of a streaming Sortformer state after each model call: cuts the chunk's own
// predictions out of the output, appends the chunk's core to the FIFO, moves the oldest FIFO
// frames into the speaker cache when the FIFO overflows (learning the silence profile from
// them), and compresses the cache back to its capacity by a scored top-k selection with
// per-speaker boosts and reserved silence slots. The scoring and selection steps are public for
// the other diarizers of the family. Holds only its configuration: a value, safe to share; the
// state it updates must not be used concurrently.
class SortformerStateUpdater {
public:
    // The kept cache slots in cache order: frame indices, and whether a slot holds silence.
    struct TopK {
        std::vector<std::int64_t> indices;
        std::vector<bool> isDisabled;
    };

    // The complement term of a score: ln(1 - min(max(p, 0), 1 - t)) or ln(max(1 - p, t)); the
    // two agree for every probability in [0, 1].
    enum class ComplementTerm { clampedProbability, flooredComplement };
    // Which of the newest rows (past the capacity) get the scoresBoostLatest bonus: all of them,
    // or, with a positive bonus only, those whose score is not minus infinity.
    enum class LatestBonus { always, positiveOnFinite };

    // How one diarizer of the family compresses its speaker cache.
    struct Compression {
        std::int64_t speakers = 0;                // probability values per row
        std::int64_t width = 0;                   // embedding values per row
        std::int64_t capacity = 0;                // rows kept
        std::int64_t silenceFramesPerSpeaker = 0; // reserved silence rows per speaker
        std::int64_t maxIndex = 0;                // marker of an unfilled slot, above every row
        float predScoreThreshold = 0;             // probability floor of the scores
        float scoresBoostLatest = 0;              // bonus of the rows past the capacity
        float strongBoostRate = 0;                // quota share boosted by 2 ln 2
        float weakBoostRate = 0;                  // quota share boosted by ln 2
        float minPosScoresRate = 0;               // quota share that keeps non-positive scores
        ComplementTerm complement = ComplementTerm::clampedProbability;
        LatestBonus latestBonus = LatestBonus::always;
    };
    // The compression of a configuration of the family (fields named as SortformerConfig's),
    // in the Sortformer forms of the complement term and the newest-row bonus.
    template <class Config> static Compression compressionOf(const Config& config) {
        return {.speakers = config.numSpeakers,
                .width = config.preEncoderDims,
                .capacity = config.spkcacheLen,
                .silenceFramesPerSpeaker = config.spkcacheSilFramesPerSpk,
                .maxIndex = config.maxIndex,
                .predScoreThreshold = config.predScoreThreshold,
                .scoresBoostLatest = config.scoresBoostLatest,
                .strongBoostRate = config.strongBoostRate,
                .weakBoostRate = config.weakBoostRate,
                .minPosScoresRate = config.minPosScoresRate,
                .complement = ComplementTerm::clampedProbability,
                .latestBonus = LatestBonus::always};
    }
    // The kept rows of a compression, capacity of each, in cache order.
    struct Compressed {
        std::vector<float> embeddings;
        std::vector<float> preds;
    };

    explicit SortformerStateUpdater(const SortformerConfig& config);

    // chunk: the embeddings of the chunk's valid frames (left context, core, right context);
    // preds: the model's probabilities of cache, FIFO and chunk frames. Throws SortformerError:
    // insufficientPredsLength or insufficientChunkLength for outputs that do not cover the frames
    // (the state unchanged but for the refreshed FIFO predictions), invalidState naming the value
    // for a configuration, context or state the update cannot work with (the state unchanged).
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, std::int64_t leftContext,
                                          std::int64_t rightContext) const;

    // Compresses `frames` rows (embeddings of `width`, probabilities of `speakers` values) to
    // `capacity` rows by the scored per-speaker selection; a slot left to silence gets the first
    // `width` values of `silence` and zero probabilities. Throws SortformerError invalidState for
    // rates whose quota shares leave the integer range.
    static Compressed compress(std::span<const float> embeddings, std::span<const float> preds, std::int64_t frames,
                               std::span<const float> silence, const Compression& how);

    // 1 / (1 + e^-x) of every value.
    static std::vector<float> applySigmoid(std::span<const float> logits);

    // Per frame and speaker: ln max(p, t) - ln(1 - min(max(p, 0), 1 - t)) + ln 2, plus the
    // frame's sum of the second terms. preds holds frames x speakers values; t at most 1.
    static std::vector<float> getLogPredScores(std::span<const float> preds, std::int64_t frames, std::int64_t speakers,
                                               float threshold);
    static std::vector<float> getLogPredScores(std::span<const float> preds, std::int64_t frames, std::int64_t speakers,
                                               float threshold, ComplementTerm complement);
    // -infinity where p <= 0.5, and where the score is not positive for a speaker with at least
    // minPositive frames of p > 0.5 and a positive score.
    static void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frames,
                                 std::int64_t speakers, std::int64_t minPositive);
    // Adds `amount` to each speaker's k highest finite scores (the earlier frame on ties).
    static void boostTopKScores(std::vector<float>& scores, std::int64_t frames, std::int64_t speakers, std::int64_t k,
                                float amount);
    // The k best scores taken speaker-major (higher first, then the lower speaker and frame),
    // sorted into cache order; the last silenceFrames frames and unfilled slots are disabled.
    static TopK getTopKIndices(std::span<const float> scores, std::int64_t frames, std::int64_t speakers,
                               std::int64_t k, std::int64_t silenceFrames, std::int64_t maxIndex);

private:
    void checkPreconditions(const SortformerStreamingState& state, std::size_t chunkValues, std::int64_t leftContext,
                            std::int64_t rightContext) const;
    // The core embeddings of `chunk`; insufficientChunkLength when the contexts announce more
    // frames than it holds (a negative right context).
    std::span<const float> cutCore(std::span<const float> chunk, std::int64_t leftContext,
                                   std::int64_t rightContext) const;
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                              std::span<const float> preds, std::int64_t frameCount) const;
    void compressSpkcache(SortformerStreamingState& state) const;

    SortformerConfig config_;
    AppLogger logger_;
};

} // namespace norvox
