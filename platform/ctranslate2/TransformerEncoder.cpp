/*
 * Encodes a batch of token-id sequences by laying their rows end to end in one matrix and passing
 * it through the encoder layers. Linear layers and normalisation treat the rows alike, and two
 * index tables, the first row of each source and the source of each row, keep attention within a
 * source. The final rows are then copied out per source.
 */
#include "platform/ctranslate2/TransformerEncoder.hpp"

#include "platform/accelerate/ComputePool.hpp"
#include "platform/ctranslate2/TransformerMath.hpp"
#include "platform/ctranslate2/TransformerModel.hpp"

#include <stdexcept>
#include <string>

namespace platform::ctranslate2 {

std::vector<EncodedSource> TransformerEncoder::encode(const std::vector<std::vector<std::size_t>>& sources) const {
    const auto& w = model_.weights();
    const auto& embeddings = w.encoderEmbeddings;
    const std::size_t width = w.width;
    // Where each source's rows start in the batch.
    std::vector<std::size_t> starts;
    std::size_t rows = 0;
    for (const auto& ids : sources) {
        if (ids.empty()) throw std::invalid_argument("an empty source cannot be encoded");
        // Positions restart at 0 in each source, so a source of exactly positionCount tokens still
        // fits.
        if (ids.size() > embeddings.positionCount)
            throw std::invalid_argument("a source of " + std::to_string(ids.size()) + " tokens is longer than the " +
                                        std::to_string(embeddings.positionCount) + " positions of the model");
        for (auto id : ids)
            if (id >= embeddings.table.rows())
                throw std::invalid_argument("token id " + std::to_string(id) + " is outside the vocabulary");
        starts.push_back(rows);
        rows += ids.size();
    }
    // The source of each row.
    std::vector<std::size_t> owner;
    // Sources of 3 and 2 tokens give starts {0, 3} and owner {0, 0, 0, 1, 1}.
    for (std::size_t s = 0; s < sources.size(); ++s)
        owner.insert(owner.end(), sources[s].size(), s);

    std::vector<float> x(rows * width);
    for (std::size_t s = 0; s < sources.size(); ++s)
        for (std::size_t t = 0; t < sources[s].size(); ++t)
            embed(embeddings, sources[s][t], t, x.data() + (starts[s] + t) * width);

    // Allocated once and overwritten by each layer; x alone carries results from one layer to the
    // next.
    std::vector<float> normed(rows * width), qkv(rows * 3 * width), context(rows * width), projected(rows * width);
    const std::size_t headSize = width / w.encoderHeads;
    for (const auto& layer : w.encoderLayers) {
        layerNorm(x.data(), rows, layer.selfAttention.norm, w.epsilon, normed.data());
        layer.selfAttention.queryKeyValue.apply(pool_, normed.data(), rows, qkv.data());
        // One part per row: each query row attends over its own source's keys and values.
        pool_.parallelFor(rows, [&](std::size_t row) {
            std::vector<float> scores;
            const auto s = owner[row];
            // Keys and values begin at the source's first row, not the query's: with lengths 3 and
            // 2, row 4 reads rows 3 and 4. The stride is three widths because each row holds
            // query, keys and values.
            const float* base = qkv.data() + starts[s] * 3 * width;
            attend(qkv.data() + row * 3 * width, base + width, base + 2 * width, 3 * width, sources[s].size(),
                   w.encoderHeads, headSize, context.data() + row * width, scores);
        });
        layer.selfAttention.output.apply(pool_, context.data(), rows, projected.data());
        addInPlace(x, projected);
        addFeedForward(pool_, layer.feedForward, w.epsilon, rows, x);
    }
    layerNorm(x.data(), rows, w.encoderNorm, w.epsilon, x.data());

    std::vector<EncodedSource> encoded(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
        const auto* first = x.data() + starts[s] * width;
        encoded[s] = {sources[s].size(), std::vector<float>(first, first + sources[s].size() * width)};
    }
    return encoded;
}

} // namespace platform::ctranslate2
