#pragma once

#include "Norvox/Diarization/Nemotron3/Nemotron3ChunkResult.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3Config.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3StreamingState.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace norvox {

// The speaker-cache and FIFO update of the Nemotron 3 diarizer after each model call: cuts the
// chunk's 10 ms probabilities out of the output, appends the chunk's valid core to the FIFO,
// moves the oldest FIFO rows into the speaker cache when the FIFO overflows (the whole FIFO for
// a chunk without a valid core), and compresses the cache back to its capacity with the
// Sortformer family's scored selection, empty slots taking the model's learned silence
// embedding. The state's buffers keep their fixed sizes, zero past the valid rows.
// A value holding its configuration and the silence embedding: safe to share; the state it
// updates must not be used concurrently.
class Nemotron3StateUpdater {
public:
    Nemotron3StateUpdater(const Nemotron3Config& config, std::vector<float> silenceEmbedding);

    // chunkEmbeddings: the model's embedding rows of the chunk's encoder frames; chunkEncLength:
    // its valid encoder frames (left context included); predictions and highResPredictions: the
    // model's 80 ms and 10 ms probabilities of the cache, FIFO and chunk rows; lc and rc: the
    // chunk's contexts in encoder frames. Throws Nemotron3Error invalidState, the state
    // unchanged, for outputs, buffers or a silence embedding shorter than the update reads, or
    // contexts and a configuration it cannot work with.
    Nemotron3ChunkResult update(Nemotron3StreamingState& state, std::span<const float> chunkEmbeddings,
                                std::int64_t chunkEncLength, std::span<const float> predictions,
                                std::span<const float> highResPredictions, std::int64_t lc, std::int64_t rc) const;

    const Nemotron3Config& config() const { return config_; }
    const std::vector<float>& silenceEmbedding() const { return silenceEmbedding_; }

private:
    void moveIntoCache(Nemotron3StreamingState& state, std::span<const float> cachePredictions,
                       std::span<const float> popped, std::span<const float> poppedPreds, std::int64_t pop) const;

    Nemotron3Config config_;
    std::vector<float> silenceEmbedding_;
};

} // namespace norvox
