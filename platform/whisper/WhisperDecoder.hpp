#pragma once

#include "platform/accelerate/ComputePool.hpp"
#include "platform/whisper/RowKernels.hpp"
#include "platform/whisper/WhisperModel.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace platform::whisper {

// The text decoder over one encoded window: token plus learned position embeddings,
// pre-norm blocks of masked self-attention (with a key/value cache, so each call only
// computes the new tokens), cross-attention over the encoder output and an MLP; the
// logits come from the final norm times the token embedding. The keys and values of both
// attentions are kept in float16, head by head.
//
// A token is matrix-vector work, bound by reading the stored weights: the row kernels read
// them directly, and each block of a layer is one split over `pool`. An attention block is split
// by heads, each head projecting its own query, key and value, attending, and multiplying its
// slice of the output projection; the MLP is split by slices of its hidden layer, each taking
// its rows of the first matrix and its columns of the second. The slices are fixed by the
// model, not by the pool, and their partial sums are added in order, so the result does not
// depend on the number of threads. One sequence at a time; not thread-safe.
class WhisperDecoder {
public:
    // `encoded`: nAudioCtx rows of nAudioState (the encoder's output), from which the
    // cross-attention keys and values are made. `pool` must outlive the decoder.
    WhisperDecoder(const WhisperModel& model, const std::vector<float>& encoded, accelerate::ComputePool& pool);

    // Starts a new sequence over the same window.
    void reset() { position_ = 0; }
    int position() const { return position_; }
    // Room left in the decoder context.
    int remaining() const { return model_.hparams().nTextCtx - position_; }

    // Appends tokens (at most remaining()) and returns the logits after the last one.
    std::span<const float> decode(std::span<const int> tokens);

private:
    // Keys and values of one layer's attention in float16: [head][position][head size].
    struct HalfCache {
        int capacity = 0; // positions per head
        std::vector<std::uint16_t> keys, values;
    };

    HalfCache makeCache(int capacity) const;
    // Rounds rows of keys or values (all heads side by side, `width` apart) of one head into
    // positions first ... of `cache`.
    void store(std::vector<std::uint16_t>& cache, int capacity, int head, int first, int rows, const float* source,
               std::size_t stride) const;
    // x += the attention block's output for `rows` rows of x, normalised in `normed`. With
    // `self`, the new keys and values go into `cache` at position_ first and each row sees
    // the positions up to its own; otherwise every row sees all of `cache`.
    void attentionBlock(const WhisperAttentionWeights& weights, HalfCache& cache, bool self, const float* normed,
                        int rows, float* x);
    // x += the MLP block's output for `rows` rows of x, normalised in `normed`.
    void mlpBlock(const WhisperDecoderLayer& layer, const float* normed, int rows, float* x);
    // y[r] = the rows [first, first + count) of w times x[r], plus their bias, for every row r.
    void project(const WhisperLinear& w, int first, int count, const float* x, int rows, float* y) const;

    // Makes room for `rows` rows in every part's scratch and in the partial sums.
    void reserve(int rows);

    const WhisperModel& model_;
    accelerate::ComputePool& pool_;
    const RowKernels& kernels_;
    int heads_;
    int headSize_;
    int mlpSlices_;
    int position_ = 0;
    std::vector<HalfCache> self_, cross_;
    std::vector<std::vector<float>> scratch_; // one per part of a block, never shared
    std::vector<float> partials_;             // per part, per row: its share of the block's output
    std::vector<float> logits_;
};

} // namespace platform::whisper
