/*
 * Runs text tokens through a transformer decoder and returns a score for each vocabulary entry.
 * The constructor does once what depends only on the encoded window: it fills the cross-attention
 * caches. decode then checks its tokens, rebuilds the chain of stages when their count changes,
 * puts the embeddings in x_, clears the run counters, runs the chain and moves position_ on.
 * Stages pass data through shared buffers: norms of x_ go to normed_, products to projected_,
 * mixed_ or hidden_, and residual projections add back into x_, so stages must be added in that
 * order.
 */
#include "platform/whisper/WhisperDecoder.hpp"

#include "platform/whisper/WhisperMath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace platform::whisper {
namespace {

// Rows of a matrix per part of a product. Any cut gives the same bits (a row's product does
// not depend on the rows it is computed with); these keep a part a few microseconds long. The
// integer products of q5_1_planar rows ran fastest in parts of 64 rows (on eight threads about
// 4% less time a token than in parts of 32, and 128 was slower), the float32 ones of f16 rows
// in parts of 32.
constexpr int largestRowsPerPart = 64;
// No result may exceed largestRowsPerPart, which sizes the stack buffer in addResidualProjection.
int rowsPerPart(const WhisperLinear& w) { return w.weight.type() == TensorType::q5_1_planar ? largestRowsPerPart : 32; }
// Rows of the token embedding per part of the logits: the largest stage of a token, cut fine
// enough (200 parts for the released vocabularies) that the threads end it nearly together.
constexpr int logitRowsPerPart = 256;
// Cross-attention positions per run: the runs' partial softmax sums are joined in order.
constexpr int crossRun = 256;

// Division rounded up, so the last part may be short: 1500 positions in runs of 256 make 6 parts,
// the last of 220.
int partsOf(int count, int perPart) { return (count + perPart - 1) / perPart; }

// Values of a split block.
constexpr int splitBlock = 32;

} // namespace

// A split row has one scale and one sum per 32 values, 12 of each for a width of 384. The
// accessors find a row's scales at offset / 32, so a split width must be a multiple of 32. Old
// contents are not cleared; the stages overwrite what they use.
void WhisperDecoder::Rows::resize(int rows, int width, bool split) {
    columns = width;
    const auto count = static_cast<std::size_t>(rows) * width;
    values.resize(count);
    if (!split) return;
    digits.resize(RowKernels::splitDigits(count));
    scales.resize(count / splitBlock);
    sums.resize(count / splitBlock);
}

// headSize_ and crossChunks_ are computed from members or parameters already set, so width_ and
// heads_ must stay declared before headSize_. A width of 384 with 6 heads gives a head size of 64.
WhisperDecoder::WhisperDecoder(const WhisperModel& model, const std::vector<float>& encoded,
                               accelerate::ComputePool& pool, const RowKernels& kernels)
    : model_(model), pool_(pool), kernels_(kernels), width_(model.hparams().nTextState),
      heads_(model.hparams().nTextHead), headSize_(width_ / heads_),
      crossChunks_(partsOf(model.hparams().nAudioCtx, crossRun)), split_(model.hasPlanarMatrices()),
      runsEnded_(std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(model.hparams().nTextLayer) *
                                                      model.hparams().nTextHead)) {
    const auto& h = model.hparams();
    const auto crossSize = static_cast<std::size_t>(h.nAudioCtx) * width_;
    std::vector<float> keys(crossSize), values(crossSize);
    for (const auto& layer : model.weights().decoderLayers) {
        self_.push_back(makeCache(h.nTextCtx));
        auto& cross = cross_.emplace_back(makeCache(h.nAudioCtx));
        math::linear(pool_, layer.crossAttn.key, encoded.data(), h.nAudioCtx, keys.data());
        math::linear(pool_, layer.crossAttn.value, encoded.data(), h.nAudioCtx, values.data());
        // Each position writes only its own slots in every head, so positions can be stored in
        // parallel without locks. One call from head 0, element 0 spreads the whole row over the
        // heads.
        pool_.parallelFor(static_cast<std::size_t>(h.nAudioCtx), [&](std::size_t position) {
            const auto p = static_cast<int>(position);
            store(cross.keys, cross.capacity, 0, p, 0, width_, keys.data() + position * width_);
            store(cross.values, cross.capacity, 0, p, 0, width_, values.data() + position * width_);
        });
    }
    normed_.resize(static_cast<std::size_t>(pool_.threadCount()));
    // Each head has its own stretch of nTextCtx scores, so heads running at the same time do not
    // overwrite one another.
    scores_.resize(static_cast<std::size_t>(heads_) * h.nTextCtx);
    logits_.resize(static_cast<std::size_t>(h.nVocab));
}

WhisperDecoder::HalfCache WhisperDecoder::makeCache(int capacity) const {
    const auto size = static_cast<std::size_t>(capacity) * width_;
    return HalfCache{capacity, std::vector<std::uint16_t>(size), std::vector<std::uint16_t>(size)};
}

// `element` may lie beyond `head`: callers pass head 0 and a column of the full width, and the
// loop finds the real head. With a head size of 64, element 100 and 64 values, the first 28 go to
// head 1 from element 36 and the other 36 to head 2 from element 0.
void WhisperDecoder::store(std::vector<std::uint16_t>& cache, int capacity, int head, int position, int element,
                           int count, const float* source) const {
    // The values may run over several heads: each head's positions are apart.
    while (count > 0) {
        head += element / headSize_;
        element %= headSize_;
        const int n = std::min(count, headSize_ - element);
        std::uint16_t* to =
            cache.data() +
            (static_cast<std::size_t>(head) * capacity + position) * static_cast<std::size_t>(headSize_) + element;
        kernels_.toHalf(source, static_cast<std::size_t>(n), to);
        source += n;
        element += n;
        count -= n;
    }
}

// The planar kernel also takes the row's digits, scales and sums, so split must have run on that
// row since its values last changed. The other types need only the float32 values.
void WhisperDecoder::multiply(const WeightMatrix& m, int first, int count, const Rows& in, int r, float* out) const {
    if (m.type() == TensorType::q5_1_planar) {
        kernels_.dotPlanar(m.row(first), m.rowBytes(), count, m.columns(), in.row(r), in.digitsOf(r), in.scalesOf(r),
                           in.sumsOf(r), out);
    } else {
        kernels_.dot(m.type(), m.row(first), m.rowBytes(), count, m.columns(), in.row(r), out);
    }
}

// `at` counts from the start of the buffer, not of the row, and must be a multiple of 32. For row
// 2 of width 384 and first = 64 it is 832, so the scales and sums start at entry 26.
void WhisperDecoder::split(Rows& rows, int r, int first, int count) const {
    if (!split_) return;
    const std::size_t at = rows.offset(r) + static_cast<std::size_t>(first);
    kernels_.split(rows.values.data() + at, static_cast<std::size_t>(count),
                   rows.digits.data() + RowKernels::splitDigits(at), rows.scales.data() + at / splitBlock,
                   rows.sums.data() + at / splitBlock);
}

// With a head size of 48, say, the block of values 32 to 63 belongs to heads 0 and 1, so neither
// head can split it alone. This stage must come after the attention and before the projection that
// reads mixed_.
void WhisperDecoder::addSplitOfMixed(int rows) {
    if (!split_ || headSize_ % splitBlock == 0) return; // then each head splits its own columns
    work_.add([this, rows] {
        for (int r = 0; r < rows; ++r)
            split(mixed_, r, 0, width_);
    });
}

// `out` starts at matrix row `first`, so the bias is shifted by `first` and `out` is not. An empty
// bias means the layer has none.
void WhisperDecoder::projectRow(const WhisperLinear& w, int first, int count, const Rows& in, int r, float* out) const {
    multiply(w.weight, first, count, in, r, out);
    if (w.bias.empty()) return;
    const float* bias = w.bias.data() + first;
    for (int i = 0; i < count; ++i)
        out[i] += bias[i];
}

// x_ and projected_ get no split arrays: x_ is read only by the norms, and the queries in
// projected_ are multiplied by float16 caches. hidden_ takes its width from the first layer and
// serves all of them, so the layers must agree on it.
void WhisperDecoder::reserve(int rows) {
    x_.resize(rows, width_, false);
    for (auto& normed : normed_)
        normed.resize(rows, width_, split_);
    projected_.resize(rows, 3 * width_, false);
    mixed_.resize(rows, width_, split_);
    hidden_.resize(rows, model_.weights().decoderLayers.front().mlp0.outputs(), split_);
    const auto runs = static_cast<std::size_t>(rows) * heads_ * crossChunks_;
    chunkStats_.resize(2 * runs);
    chunkMixed_.resize(runs * headSize_);
}

// Rows land in normed_ from row 0 whatever `first` is. Each thread writes only its own copy, while
// x_ is shared and must not change until the threads have read it.
void WhisperDecoder::addNorm(const WhisperNorm& norm, int first, int rows) {
    work_.addForEachWorker([this, &norm, first, rows](std::size_t worker) {
        Rows& normed = normed_[worker];
        math::layerNorm(norm, x_.row(first), rows, width_, normed.values.data());
        for (int r = 0; r < rows; ++r)
            split(normed, r, 0, width_);
    });
}

// The stage runs after this method has returned, so the body is moved into it, but `w` is held by
// reference and must outlive the chain. 100 outputs in parts of 32 make 4 parts, the last of 4
// rows.
template <typename Body> void WhisperDecoder::addByRows(const WhisperLinear& w, Body body) {
    const int perPart = rowsPerPart(w);
    work_.add(static_cast<std::size_t>(partsOf(w.outputs(), perPart)),
              [&w, perPart, body = std::move(body)](std::size_t part, std::size_t worker) {
                  const int first = static_cast<int>(part) * perPart;
                  body(first, std::min(perPart, w.outputs() - first), worker);
              });
}

// Each part adds only to columns [first, first + count) of x_, so parts never write the same value
// and need no locks.
void WhisperDecoder::addResidualProjection(const WhisperLinear& w, const Rows& in, int rows) {
    addByRows(w, [this, &w, &in, rows](int first, int count, std::size_t) {
        float out[largestRowsPerPart];
        for (int r = 0; r < rows; ++r) {
            projectRow(w, first, count, in, r, out);
            float* x = x_.row(r) + first;
            for (int i = 0; i < count; ++i)
                x[i] += out[i];
        }
    });
}

void WhisperDecoder::attendSelf(const HalfCache& cache, int head, int rows) {
    const auto size = static_cast<std::size_t>(headSize_);
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(headSize_)));
    const auto offset = static_cast<std::size_t>(head) * cache.capacity * size;
    float* scores = scores_.data() + static_cast<std::size_t>(head) * cache.capacity;
    for (int r = 0; r < rows; ++r) {
        // Limiting the count is the causal mask: with position_ at 10, row 2 sees the 13 positions
        // 0 to 12. Keys of later rows of the same call may already be in the cache but are not
        // read.
        const int count = position_ + r + 1;
        // The cached keys of a head are read as a float16 matrix with one row per position, so one
        // product gives all the scores.
        kernels_.dot(TensorType::f16, reinterpret_cast<const std::byte*>(cache.keys.data() + offset),
                     sizeof(std::uint16_t) * size, count, headSize_, projected_.row(r) + head * size, scores);
        for (int j = 0; j < count; ++j)
            scores[j] *= scale;
        math::softmax({scores, static_cast<std::size_t>(count)});
        float* mixed = mixed_.row(r) + head * size;
        std::fill(mixed, mixed + size, 0.0f);
        kernels_.weightedSum(cache.values.data() + offset, size, count, headSize_, scores, mixed);
        if (headSize_ % splitBlock == 0) split(mixed_, r, head * headSize_, headSize_);
    }
}

// The start is rounded down and the end up, so a part that straddles two heads counts for both.
// With a head size of 48, 32 rows per part and 3 parts per block, head 1 covers columns 48 to 95
// and needs parts 3 up to, but not including, 9.
StagedWork::PartRange WhisperDecoder::headParts(int head, int perPart, int partsPerBlock) const {
    const int first = head * headSize_ / perPart, last = partsOf((head + 1) * headSize_, perPart);
    return {static_cast<std::size_t>(first * partsPerBlock), static_cast<std::size_t>(last * partsPerBlock)};
}

void WhisperDecoder::addSelfAttention(const WhisperAttentionWeights& weights, HalfCache& cache, int rows) {
    // Queries, keys and values by blocks of rows of their matrices, the three of a block side by
    // side, the keys and values into the cache: so a head's attention needs only the parts of
    // its rows, which its thread mostly made itself. The queries' matrix sets the cut of all three.
    const int perPart = rowsPerPart(weights.query);
    work_.add(3 * static_cast<std::size_t>(partsOf(width_, perPart)), [this, &weights, &cache, rows,
                                                                       perPart](std::size_t part, std::size_t worker) {
        // With 64 rows per part, part 7 is matrix 1, the keys, and block 2, so it makes key rows
        // from 128 on.
        const std::size_t matrix = part % 3;
        const int first = static_cast<int>(part / 3) * perPart;
        const int count = std::min(perPart, width_ - first);
        const WhisperLinear& w = matrix == 0 ? weights.query : matrix == 1 ? weights.key : weights.value;
        for (int r = 0; r < rows; ++r) {
            float* out = projected_.row(r) + matrix * static_cast<std::size_t>(width_) + first;
            projectRow(w, first, count, normed_[worker], r, out);
            // Queries serve only this call and stay in projected_; keys and values must also reach
            // the cache, where later calls read them.
            if (matrix > 0)
                store(matrix == 1 ? cache.keys : cache.values, cache.capacity, 0, position_ + r, first, count, out);
        }
    });
    work_.add(
        static_cast<std::size_t>(heads_),
        [this, &cache, rows](std::size_t head, std::size_t) { attendSelf(cache, static_cast<int>(head), rows); },
        [this, perPart](std::size_t head) { return headParts(static_cast<int>(head), perPart, 3); });
    addSplitOfMixed(rows);
    addResidualProjection(weights.out, mixed_, rows);
}

// The last run may be short: with 1500 positions, run 5 starts at 1280 and has 220. Each row, head
// and run has its own slot in chunkStats_ and chunkMixed_, so runs can finish in any order.
void WhisperDecoder::attendCrossRun(const HalfCache& cache, int head, int run, int rows) {
    const int first = run * crossRun, count = std::min(crossRun, cache.capacity - first);
    const auto size = static_cast<std::size_t>(headSize_);
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(headSize_)));
    const auto offset = (static_cast<std::size_t>(head) * cache.capacity + first) * size;
    float scores[crossRun];
    for (int r = 0; r < rows; ++r) {
        const auto index = (static_cast<std::size_t>(r) * heads_ + head) * crossChunks_ + run;
        float* mixed = chunkMixed_.data() + index * size;
        kernels_.dot(TensorType::f16, reinterpret_cast<const std::byte*>(cache.keys.data() + offset),
                     sizeof(std::uint16_t) * size, count, headSize_, projected_.row(r) + head * size, scores);
        float largest = -std::numeric_limits<float>::infinity();
        for (int j = 0; j < count; ++j) {
            scores[j] *= scale;
            largest = std::max(largest, scores[j]);
        }
        // Cleared before the test below, so that a run with no score above minus infinity leaves
        // zeros rather than an earlier call's values.
        std::fill(mixed, mixed + size, 0.0f);
        double sum = 0.0;
        if (largest > -std::numeric_limits<float>::infinity()) {
            // Exponentials are taken relative to the run's largest score, so none exceeds 1 and
            // large scores cannot overflow.
            sum = kernels_.exponentials(scores, static_cast<std::size_t>(count), largest);
            kernels_.weightedSum(cache.values.data() + offset, size, count, headSize_, scores, mixed);
        }
        chunkStats_[2 * index] = largest;
        chunkStats_[2 * index + 1] = static_cast<float>(sum);
    }
}

void WhisperDecoder::joinCrossRuns(int head, int rows) {
    const auto size = static_cast<std::size_t>(headSize_);
    const auto join = [&](int r) {
        const auto firstRun = (static_cast<std::size_t>(r) * heads_ + head) * crossChunks_;
        const float* stats = chunkStats_.data() + 2 * firstRun;
        float* mixed = mixed_.row(r) + head * size;
        std::fill(mixed, mixed + size, 0.0f);
        const auto runs = static_cast<std::size_t>(crossChunks_);
        float largest = -std::numeric_limits<float>::infinity();
        for (std::size_t run = 0; run < runs; ++run)
            largest = std::max(largest, stats[2 * run]);
        if (!std::isfinite(largest)) return; // as softmax: no finite score attends to nothing
        double total = 0.0;
        for (std::size_t run = 0; run < runs; ++run)
            total += static_cast<double>(stats[2 * run + 1]) * std::exp(double(stats[2 * run]) - largest);
        for (std::size_t run = 0; run < runs; ++run) {
            const auto factor = static_cast<float>(std::exp(double(stats[2 * run]) - largest) / total);
            const float* values = chunkMixed_.data() + (firstRun + run) * size;
            for (std::size_t i = 0; i < size; ++i)
                mixed[i] += factor * values[i];
        }
    };
    for (int r = 0; r < rows; ++r) {
        // The early return inside join leaves only the lambda, so a row left at zero is still
        // split and its digits are not stale.
        join(r);
        if (headSize_ % splitBlock == 0) split(mixed_, r, head * headSize_, headSize_);
    }
}

void WhisperDecoder::addCrossAttention(const WhisperAttentionWeights& weights, const HalfCache& cache,
                                       std::atomic<int>* runsEnded, int rows) {
    addByRows(weights.query, [this, &weights, rows](int first, int count, std::size_t worker) {
        for (int r = 0; r < rows; ++r)
            projectRow(weights.query, first, count, normed_[worker], r, projected_.row(r) + first);
    });
    // Each run of a head needs only its head's queries. The run that ends a head's last (its
    // increment sees the other runs' writes) joins them.
    const int perPart = rowsPerPart(weights.query);
    work_.add(
        static_cast<std::size_t>(heads_) * crossChunks_,
        [this, &cache, runsEnded, rows](std::size_t part, std::size_t) {
            const int head = static_cast<int>(part) / crossChunks_;
            attendCrossRun(cache, head, static_cast<int>(part) % crossChunks_, rows);
            // fetch_add returns the count before this run: with 6 runs, the thread that gets 5 is
            // the last and goes on to join. The counters must be zero when the chain starts.
            if (runsEnded[head].fetch_add(1, std::memory_order_acq_rel) + 1 < crossChunks_) return;
            joinCrossRuns(head, rows);
        },
        [this, perPart](std::size_t part) { return headParts(static_cast<int>(part) / crossChunks_, perPart, 1); });
    addSplitOfMixed(rows);
    addResidualProjection(weights.out, mixed_, rows);
}

// GELU is applied in place before the split, because the second matrix multiplies the activated
// values. Each part splits its own columns, so when split_ is set its range must be whole blocks
// of 32.
void WhisperDecoder::addMlp(const WhisperDecoderLayer& layer, int rows) {
    addByRows(layer.mlp0, [this, &layer, rows](int first, int count, std::size_t worker) {
        for (int r = 0; r < rows; ++r) {
            float* values = hidden_.row(r) + first;
            projectRow(layer.mlp0, first, count, normed_[worker], r, values);
            kernels_.gelu(values, static_cast<std::size_t>(count));
            split(hidden_, r, first, count);
        }
    });
    addResidualProjection(layer.mlp2, hidden_, rows);
}

void WhisperDecoder::addLogits(int rows) {
    const auto& w = model_.weights();
    // Only the last row is normalized, and it lands in row 0 of normed_, where the products below
    // read it.
    addNorm(w.decoderLn, rows - 1, 1);
    const auto& embedding = w.tokenEmbedding;
    work_.add(static_cast<std::size_t>(partsOf(embedding.rows(), logitRowsPerPart)),
              [this, &embedding](std::size_t part, std::size_t worker) {
                  const int first = static_cast<int>(part) * logitRowsPerPart;
                  const int count = std::min(logitRowsPerPart, embedding.rows() - first);
                  multiply(embedding, first, count, normed_[worker], 0, logits_.data() + first);
              });
}

// Each norm is added directly before the stage that reads it, and each block ends by adding into
// x_, which the next norm reads. Stages refer to the weights, caches and counters in place, so
// these must not move while the chain is in use.
void WhisperDecoder::buildChain(int rows) {
    reserve(rows);
    const auto& w = model_.weights();
    work_.clear();
    for (std::size_t l = 0; l < w.decoderLayers.size(); ++l) {
        const auto& layer = w.decoderLayers[l];
        addNorm(layer.attnLn, 0, rows);
        addSelfAttention(layer.attn, self_[l], rows);
        addNorm(layer.crossAttnLn, 0, rows);
        addCrossAttention(layer.crossAttn, cross_[l], runsEnded_.get() + l * heads_, rows);
        addNorm(layer.mlpLn, 0, rows);
        addMlp(layer, rows);
    }
    addLogits(rows);
    chainRows_ = rows;
}

// The checks come before any change, so a throw leaves the position and the caches as they were.
// An empty list of tokens throws length_error too.
std::span<const float> WhisperDecoder::decode(std::span<const int> tokens) {
    const auto& h = model_.hparams();
    const auto& w = model_.weights();
    const int rows = static_cast<int>(tokens.size());
    if (rows == 0 || rows > remaining()) throw std::length_error("decoder context exceeded");
    for (const int token : tokens) {
        if (token < 0 || token >= h.nVocab) throw std::out_of_range("token id outside the vocabulary");
    }

    // A prompt of 4 tokens followed by single tokens builds the chain twice, once for 4 rows and
    // once for 1, and then reuses it.
    if (rows != chainRows_) buildChain(rows);
    for (int r = 0; r < rows; ++r) {
        float* row = x_.row(r);
        w.tokenEmbedding.expandRows(tokens[static_cast<std::size_t>(r)], 1, row);
        const float* position = w.decoderPosition.data() + static_cast<std::size_t>(position_ + r) * width_;
        for (int i = 0; i < width_; ++i)
            row[i] += position[i];
    }

    // A counter left at its full value would make the first run to end join its head before the
    // others had written their results.
    for (int i = 0; i < h.nTextLayer * heads_; ++i)
        runsEnded_[static_cast<std::size_t>(i)].store(0, std::memory_order_relaxed);
    work_.run(pool_);
    // Moved on only after the run, since the stages take position_ as the place of the first new
    // row.
    position_ += rows;
    // The returned span views logits_, so the next call overwrites it and it must not outlive the
    // decoder.
    return logits_;
}

} // namespace platform::whisper
