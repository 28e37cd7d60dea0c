/*
 * Runs a transformer decoder one position at a time for a group of hypotheses. Encoded sources are
 * first turned into cross-attention keys and values for each layer; a step then takes one token
 * per hypothesis through every layer, adding self-attention over its cache, attention over its
 * source and a feed-forward part to the running states. The step's own keys and values go into
 * fresh blocks that join the caches after the last layer. Steps must be fed in order from 0, since
 * a cache's length has to equal the step number.
 */
#include "platform/ctranslate2/TransformerDecoder.hpp"

#include "platform/accelerate/ComputePool.hpp"
#include "platform/ctranslate2/TransformerMath.hpp"
#include "platform/ctranslate2/TransformerModel.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace platform::ctranslate2 {
namespace {

// One decoding step of `rows` hypotheses on its way through the layers.
struct Step {
    Step(accelerate::ComputePool& pool, std::size_t step, std::size_t layers, std::size_t heads, std::size_t width,
         std::span<DecoderCache* const> caches, std::span<const CrossAttentionMemory* const> memories)
        : pool(pool), step(step), heads(heads), headSize(width / heads), width(width), caches(caches),
          memories(memories), rows(caches.size()), x(rows * width), normed(rows * width), qkv(rows * 3 * width),
          context(rows * width), projected(rows * width), blocks(rows) {
        // Every row gets a new block, as older ones may be shared between caches. With width 4 and
        // two layers a block holds 16 floats: layer 1 has its keys at 8 to 11 and its values at 12
        // to 15.
        for (auto& block : blocks)
            block = std::make_shared<std::vector<float>>(2 * width * layers);
    }

    accelerate::ComputePool& pool;
    std::size_t step, heads, headSize, width;
    std::span<DecoderCache* const> caches;
    std::span<const CrossAttentionMemory* const> memories;
    std::size_t rows;
    std::vector<float> x; // the hypotheses' states, rows of the model width
    std::vector<float> normed, qkv, context, projected;
    // This step's keys and values, joined to the caches once the step is through.
    std::vector<std::shared_ptr<std::vector<float>>> blocks;
};

// Attention over fewer keys and values than this (positions times width, over all rows) runs on
// the calling thread: handing out a few microseconds of work costs about what it saves, and far
// more when a worker is waiting for a processor.
constexpr std::size_t smallestSharedAttention = std::size_t{1} << 16;

// body(r) for every row, over the pool when the rows' attention takes `positions` rows of keys
// and values in all.
template <class Body> void forEachRow(Step& s, std::size_t positions, const Body& body) {
    // At width 1024 the threshold is 64 positions: four rows at step 15 attend over 4 * 16 = 64
    // and go to the pool, while at step 14 they make 60 and stay here. As rows may run in
    // parallel, body must write only to its own row's data.
    if (positions * s.width < smallestSharedAttention) {
        for (std::size_t r = 0; r < s.rows; ++r)
            body(r);
        return;
    }
    s.pool.parallelFor(s.rows, body);
}

// x += the masked self-attention of layer `l` over each hypothesis's cache and this step.
void addSelfAttention(Step& s, const SelfAttentionWeights& weights, float epsilon, std::size_t l) {
    const std::size_t width = s.width;
    // Normalises into a separate buffer because x must survive unchanged for the addition at the
    // end.
    layerNorm(s.x.data(), s.rows, weights.norm, epsilon, s.normed.data());
    weights.queryKeyValue.apply(s.pool, s.normed.data(), s.rows, s.qkv.data());
    forEachRow(s, s.rows * (s.step + 1), [&](std::size_t r) {
        const float* row = s.qkv.data() + r * 3 * width;
        const std::size_t offset = l * 2 * width;
        // A qkv row is query, keys, values, each of the model width. The last two are stored
        // before attending because the current step is among the positions attended to.
        std::copy(row + width, row + 3 * width, s.blocks[r]->data() + offset);
        const auto& history = s.caches[r]->steps;
        // Positions before this step come from the cache and the last one from the new block. No
        // mask is needed, as later positions do not exist yet.
        const auto keys = [&](std::size_t j) {
            return (j < s.step ? history[j]->data() : s.blocks[r]->data()) + offset;
        };
        const auto values = [&](std::size_t j) { return keys(j) + width; };
        // Local to the row, since rows running in parallel cannot share a scratch buffer.
        std::vector<float> scores;
        attendRows(row, keys, values, s.step + 1, s.heads, s.headSize, s.context.data() + r * width, scores);
    });
    weights.output.apply(s.pool, s.context.data(), s.rows, s.projected.data());
    addInPlace(s.x, s.projected);
}

// x += the attention of layer `l` over each hypothesis's source.
void addCrossAttention(Step& s, const CrossAttentionWeights& weights, float epsilon, std::size_t l) {
    const std::size_t width = s.width;
    layerNorm(s.x.data(), s.rows, weights.norm, epsilon, s.normed.data());
    // Reuses the qkv buffer for queries alone, so rows lie one width apart here, not three.
    weights.query.apply(s.pool, s.normed.data(), s.rows, s.qkv.data());
    // Sources differ in length, so the work is summed over the rows; hypotheses of the same source
    // each count it.
    std::size_t positions = 0;
    for (const auto* memory : s.memories)
        positions += memory->length;
    forEachRow(s, positions, [&](std::size_t r) {
        const auto& memory = *s.memories[r];
        const float* keyValues = memory.layers[l].data();
        std::vector<float> scores;
        // Each source position stores its keys followed by its values, hence the stride of two
        // widths and the values starting one width in.
        attend(s.qkv.data() + r * width, keyValues, keyValues + width, 2 * width, memory.length, s.heads, s.headSize,
               s.context.data() + r * width, scores);
    });
    weights.output.apply(s.pool, s.context.data(), s.rows, s.projected.data());
    addInPlace(s.x, s.projected);
}

} // namespace

// Projects all sources together, layer by layer, then cuts the rows apart in source order. For
// lengths 3 and 5 there are 8 rows: the first memory takes 3 * 2 * width floats, the second the
// following 5 * 2 * width.
std::vector<CrossAttentionMemory> TransformerDecoder::prepare(const std::vector<EncodedSource>& sources) const {
    const auto& w = model_.weights();
    std::vector<float> all;
    for (const auto& source : sources)
        all.insert(all.end(), source.memory.begin(), source.memory.end());
    const std::size_t rows = all.size() / w.width;
    std::vector<CrossAttentionMemory> memories(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s)
        memories[s].length = sources[s].length;
    std::vector<float> keyValues(rows * 2 * w.width);
    for (const auto& layer : w.decoderLayers) {
        layer.crossAttention.keyValue.apply(pool_, all.data(), rows, keyValues.data());
        auto first = keyValues.begin();
        for (auto& memory : memories) {
            const auto last = first + static_cast<std::ptrdiff_t>(memory.length * 2 * w.width);
            // Copies the range, because the next layer overwrites keyValues.
            memory.layers.emplace_back(first, last);
            first = last;
        }
    }
    return memories;
}

std::size_t TransformerDecoder::positionCount() const { return model_.weights().decoderEmbeddings.positionCount; }

void TransformerDecoder::step(std::span<const std::size_t> tokens, std::size_t step,
                              std::span<DecoderCache* const> caches,
                              std::span<const CrossAttentionMemory* const> memories, std::vector<float>& logits,
                              DecodingProfile* profile) const {
    using Timer = DecodingProfile::Timer;
    const auto& w = model_.weights();
    const auto& embeddings = w.decoderEmbeddings;
    const std::size_t width = w.width;
    const std::size_t rows = tokens.size();
    // All checks come before any work, so a refused step leaves the caches as they were.
    if (caches.size() != rows || memories.size() != rows)
        throw std::invalid_argument("a decoding step needs one cache and one memory per token");
    if (step >= embeddings.positionCount)
        throw std::invalid_argument("no position encodings are defined for positions >= " +
                                    std::to_string(embeddings.positionCount));
    for (std::size_t r = 0; r < rows; ++r) {
        if (tokens[r] >= embeddings.table.rows())
            throw std::invalid_argument("token id " + std::to_string(tokens[r]) + " is outside the vocabulary");
        // Reading the history by position relies on this. A cache must also not be passed twice in
        // one step, as each row appends a block to its own entry.
        if (caches[r]->length() != step) throw std::invalid_argument("a decoder cache is not at the step it is fed");
    }

    Step state(pool_, step, w.decoderLayers.size(), w.decoderHeads, width, caches, memories);
    for (std::size_t r = 0; r < rows; ++r)
        embed(embeddings, tokens[r], step, state.x.data() + r * width);
    for (std::size_t l = 0; l < w.decoderLayers.size(); ++l) {
        const auto& layer = w.decoderLayers[l];
        {
            const Timer timer(DecodingProfile::slot(profile, &DecodingProfile::selfAttention));
            addSelfAttention(state, layer.selfAttention, w.epsilon, l);
        }
        {
            const Timer timer(DecodingProfile::slot(profile, &DecodingProfile::crossAttention));
            addCrossAttention(state, layer.crossAttention, w.epsilon, l);
        }
        const Timer timer(DecodingProfile::slot(profile, &DecodingProfile::feedForward));
        addFeedForward(pool_, layer.feedForward, w.epsilon, rows, state.x);
    }
    // Done after the last layer, because the move empties state.blocks, which self-attention reads
    // in every layer.
    for (std::size_t r = 0; r < rows; ++r)
        caches[r]->steps.push_back(std::move(state.blocks[r]));
    const Timer timer(DecodingProfile::slot(profile, &DecodingProfile::outputProjection));
    // Normalising in place works because layerNorm finishes a row's mean and variance before
    // writing to it.
    layerNorm(state.x.data(), rows, w.decoderNorm, w.epsilon, state.x.data());
    logits.resize(rows * w.projection.rows());
    w.projection.multiply(pool_, state.x.data(), rows, logits.data());
}

} // namespace platform::ctranslate2
