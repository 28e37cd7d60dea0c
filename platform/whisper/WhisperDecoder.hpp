#pragma once

#include "platform/accelerate/ComputePool.hpp"
#include "platform/whisper/RowKernels.hpp"
#include "platform/whisper/StagedWork.hpp"
#include "platform/whisper/WhisperModel.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::whisper {

// The text decoder over one encoded window: token plus learned position embeddings,
// pre-norm blocks of masked self-attention (with a key/value cache, so each call only
// computes the new tokens), cross-attention over the encoder output and an MLP; the
// logits come from the final norm times the token embedding. The keys and values of both
// attentions are kept in float16, head by head.
//
// A token is matrix-vector work, bound by reading the stored weights and the caches. One call
// runs as one chain of stages over `pool` (StagedWork), eight per layer: the self-attention's
// queries, keys and values, cut by rows of their matrices; the self-attention by heads; its output
// projection; the cross-attention's queries; the cross-attention by heads times fixed runs of
// cache positions, whose partial softmax sums the last run of a head to end joins in position
// order; its output projection; the MLP's first matrix; and its second. Each attention's parts
// wait only for the parts that made their head's queries (and keys and values), which on most
// thread counts the same thread made, rather than for the whole stage. Every product is cut by
// rows, so each part reads whole rows one after another and adds its own outputs into the
// residual: no partial sums to gather between stages. For matrices kept as q5_1_planar, the
// vectors they multiply are split (RowKernels::split) where they are made: by the norms, by
// each head's attention, by each part of the MLP's first matrix. Each thread makes its own copy
// of a norm before its first part of the stage that reads it (StagedWork::addForEachWorker), so
// the norm costs no stage of its own and is read from the thread's own cache. Every cut is fixed
// by the model, never by the pool, so the result does not depend on the number of threads. One
// sequence at a time; not thread-safe.
class WhisperDecoder {
public:
    // `encoded`: nAudioCtx rows of nAudioState (the encoder's output), from which the
    // cross-attention keys and values are made. `pool` must outlive the decoder. `kernels`: the
    // row kernels of a token's products, attention and GELU (another set than the fastest for tests).
    WhisperDecoder(const WhisperModel& model, const std::vector<float>& encoded, accelerate::ComputePool& pool,
                   const RowKernels& kernels = RowKernels::best());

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

    // A batch of float32 rows, and for products with q5_1_planar matrices their split digits,
    // block scales and block sums (RowKernels::split).
    struct Rows {
        int columns = 0;
        std::vector<float> values;
        std::vector<std::int8_t> digits;
        std::vector<float> scales, sums;

        float* row(int r) { return values.data() + offset(r); }
        const float* row(int r) const { return values.data() + offset(r); }
        const std::int8_t* digitsOf(int r) const { return digits.data() + RowKernels::splitDigits(offset(r)); }
        const float* scalesOf(int r) const { return scales.data() + offset(r) / 32; }
        const float* sumsOf(int r) const { return sums.data() + offset(r) / 32; }
        std::size_t offset(int r) const { return static_cast<std::size_t>(r) * columns; }
        void resize(int rows, int width, bool split);
    };

    HalfCache makeCache(int capacity) const;
    // Rounds `count` values at `source` to float16 into head `head`, position `position`, starting
    // at element `element` of the head.
    void store(std::vector<std::uint16_t>& cache, int capacity, int head, int position, int element, int count,
               const float* source) const;
    // out = rows [first, first + count) of w times row r of `in`, plus their bias.
    void projectRow(const WhisperLinear& w, int first, int count, const Rows& in, int r, float* out) const;
    // out = rows [first, first + count) of m times row r of `in`.
    void multiply(const WeightMatrix& m, int first, int count, const Rows& in, int r, float* out) const;
    // Splits values [first, first + count) of row r of `rows` (whole blocks), when the products
    // ask for it (split_).
    void split(Rows& rows, int r, int first, int count) const;
    // A stage that splits every row of mixed_, when its heads are not whole blocks.
    void addSplitOfMixed(int rows);

    // Each thread's norm of rows [first, first + rows) of x_, into rows from 0 of its normed_,
    // before its first part of the stage added next.
    void addNorm(const WhisperNorm& norm, int first, int rows);
    // Append the stages of the blocks of one layer for `rows` new tokens.
    void addSelfAttention(const WhisperAttentionWeights& weights, HalfCache& cache, int rows);
    void addCrossAttention(const WhisperAttentionWeights& weights, const HalfCache& cache, std::atomic<int>* runsEnded,
                           int rows);
    void addMlp(const WhisperDecoderLayer& layer, int rows);
    // A stage over the rows of w, cut into parts of rowsPerPart(w) rows: body(first, count, worker).
    template <typename Body> void addByRows(const WhisperLinear& w, Body body);
    // The parts of a product stage cut into parts of `perPart` rows, `partsPerBlock` parts to a
    // block of rows, that make the rows of head `head`.
    StagedWork::PartRange headParts(int head, int perPart, int partsPerBlock) const;
    // x += w in + bias, cut by rows of w.
    void addResidualProjection(const WhisperLinear& w, const Rows& in, int rows);
    // The logits of the last row.
    void addLogits(int rows);

    // Self-attention of one head over the cache up to each row's own position, into mixed_.
    void attendSelf(const HalfCache& cache, int head, int rows);
    // Cross-attention of one head and run of positions: its largest score m, the sum of
    // e^(score - m) and the values weighted by those exponentials.
    void attendCrossRun(const HalfCache& cache, int head, int run, int rows);
    // Joins the runs of one head in position order, into mixed_.
    void joinCrossRuns(int head, int rows);

    // Makes room for `rows` rows in every buffer.
    void reserve(int rows);
    // Makes room for `rows` rows and builds the chain of a call with that many tokens. The chain
    // reads the position at run time, so it serves every later call of as many tokens.
    void buildChain(int rows);

    const WhisperModel& model_;
    accelerate::ComputePool& pool_;
    const RowKernels& kernels_;
    int width_;
    int heads_;
    int headSize_;
    int crossChunks_; // runs of cross-attention positions
    bool split_;      // some matrix is q5_1_planar: its inputs are split as they are made
    int position_ = 0;
    int chainRows_ = 0; // the rows work_ was built for (0: none yet)
    std::vector<HalfCache> self_, cross_;
    Rows x_, projected_, mixed_, hidden_; // projected_: queries, keys, values side by side
    std::vector<Rows> normed_;            // per pool thread: the rows' norm, each thread making its own
    std::vector<float> scores_;           // per head: the self-attention scores of one row
    std::vector<float> chunkStats_;       // per row, head and run of positions: largest score, sum of exponentials
    std::vector<float> chunkMixed_;       // per row, head and run: the run's weighted sum of values
    std::unique_ptr<std::atomic<int>[]> runsEnded_; // per layer and head: cross-attention runs done
    std::vector<float> logits_;
    StagedWork work_;
};

} // namespace platform::whisper
