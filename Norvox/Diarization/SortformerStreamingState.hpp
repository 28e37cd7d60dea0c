#pragma once

#include "Norvox/Diarization/SortformerConfig.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace norvox {

// What the streaming Sortformer model is shown of the past besides each new chunk: the speaker
// cache (a compressed selection of older frames) and the FIFO of the latest frames, both rows of
// pre-encoder embeddings, with their speaker probabilities and a running mean of the silent
// frames' embeddings. Arrays are flat and frame-major. A plain value without locks; one owner.
struct SortformerStreamingState {
    std::vector<float> spkcache;                     // spkcacheLength x preEncoderDims
    std::int64_t spkcacheLength = 0;                 // frames in the speaker cache
    std::optional<std::vector<float>> spkcachePreds; // spkcacheLength x numSpeakers; from the first compression
    std::vector<float> fifo;                         // fifoLength x preEncoderDims, oldest first
    std::int64_t fifoLength = 0;                     // frames in the FIFO
    std::optional<std::vector<float>> fifoPreds;     // fifoLength x numSpeakers; from the first chunk
    std::vector<float> meanSilenceEmbedding;         // preEncoderDims values
    std::int64_t silenceFrameCount = 0;              // silent frames averaged into it

    SortformerStreamingState() = default;
    // Empty, with room reserved for the configuration's cache and FIFO.
    explicit SortformerStreamingState(const SortformerConfig& config);

    // Releases everything; the state must be replaced before the next update.
    void cleanup();
};

} // namespace norvox
