#include "platform/ctranslate2/TransformerDecoder.hpp"

#include "platform/accelerate/ComputePool.hpp"
#include "platform/ctranslate2/TransformerMath.hpp"
#include "platform/ctranslate2/TransformerModel.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace platform::ctranslate2 {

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
    if (caches.size() != rows || memories.size() != rows)
        throw std::invalid_argument("a decoding step needs one cache and one memory per token");
    if (step >= embeddings.positionCount)
        throw std::invalid_argument("no position encodings are defined for positions >= " +
                                    std::to_string(embeddings.positionCount));
    for (std::size_t r = 0; r < rows; ++r) {
        if (tokens[r] >= embeddings.table.rows())
            throw std::invalid_argument("token id " + std::to_string(tokens[r]) + " is outside the vocabulary");
        if (caches[r]->length() != step) throw std::invalid_argument("a decoder cache is not at the step it is fed");
    }

    std::vector<float> x(rows * width);
    for (std::size_t r = 0; r < rows; ++r)
        embed(embeddings, tokens[r], step, x.data() + r * width);

    std::vector<float> normed(rows * width), qkv(rows * 3 * width), context(rows * width), projected(rows * width);
    const std::size_t headSize = width / w.decoderHeads;
    // This step's keys and values, joined to the caches once the step is through.
    const std::size_t blockSize = 2 * width * w.decoderLayers.size();
    std::vector<std::shared_ptr<std::vector<float>>> blocks(rows);
    for (auto& block : blocks)
        block = std::make_shared<std::vector<float>>(blockSize);
    for (std::size_t l = 0; l < w.decoderLayers.size(); ++l) {
        const auto& layer = w.decoderLayers[l];
        {
            const Timer timer(DecodingProfile::slot(profile, &DecodingProfile::selfAttention));
            layerNorm(x.data(), rows, layer.selfAttention.norm, w.epsilon, normed.data());
            layer.selfAttention.queryKeyValue.apply(pool_, normed.data(), rows, qkv.data());
            pool_.parallelFor(rows, [&](std::size_t r) {
                const float* row = qkv.data() + r * 3 * width;
                const std::size_t offset = l * 2 * width;
                std::copy(row + width, row + 3 * width, blocks[r]->data() + offset);
                const auto& history = caches[r]->steps;
                const auto keys = [&](std::size_t j) {
                    return (j < step ? history[j]->data() : blocks[r]->data()) + offset;
                };
                const auto values = [&](std::size_t j) { return keys(j) + width; };
                std::vector<float> scores;
                attendRows(row, keys, values, step + 1, w.decoderHeads, headSize, context.data() + r * width, scores);
            });
            layer.selfAttention.output.apply(pool_, context.data(), rows, projected.data());
            addInPlace(x, projected);
        }
        {
            const Timer timer(DecodingProfile::slot(profile, &DecodingProfile::crossAttention));
            layerNorm(x.data(), rows, layer.crossAttention.norm, w.epsilon, normed.data());
            layer.crossAttention.query.apply(pool_, normed.data(), rows, qkv.data());
            pool_.parallelFor(rows, [&](std::size_t r) {
                const auto& memory = *memories[r];
                const float* keyValues = memory.layers[l].data();
                std::vector<float> scores;
                attend(qkv.data() + r * width, keyValues, keyValues + width, 2 * width, memory.length, w.decoderHeads,
                       headSize, context.data() + r * width, scores);
            });
            layer.crossAttention.output.apply(pool_, context.data(), rows, projected.data());
            addInPlace(x, projected);
        }
        const Timer timer(DecodingProfile::slot(profile, &DecodingProfile::feedForward));
        addFeedForward(pool_, layer.feedForward, w.epsilon, rows, x);
    }
    for (std::size_t r = 0; r < rows; ++r)
        caches[r]->steps.push_back(std::move(blocks[r]));
    const Timer timer(DecodingProfile::slot(profile, &DecodingProfile::outputProjection));
    layerNorm(x.data(), rows, w.decoderNorm, w.epsilon, x.data());
    logits.resize(rows * w.projection.rows());
    w.projection.multiply(pool_, x.data(), rows, logits.data());
}

} // namespace platform::ctranslate2
