#pragma once

#include "platform/ctranslate2/TransformerWeights.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace platform::accelerate {
class ComputePool;
}

// The numeric steps the encoder and decoder share, in float32. Pure apart from their outputs.
namespace platform::ctranslate2 {

// out = the embedding of `id` times the embeddings' scale plus the position row `position`.
void embed(const EmbeddingWeights& embeddings, std::size_t id, std::size_t position, float* out);

// x += the feed-forward block of the layer norm of x, for `rows` rows of x.
void addFeedForward(accelerate::ComputePool& pool, const FeedForwardWeights& ffn, float epsilon, std::size_t rows,
                    std::vector<float>& x);

// x += y, element by element.
void addInPlace(std::vector<float>& x, const std::vector<float>& y);

// y = (x - mean) / sqrt(variance + epsilon) * gamma + beta over each of `count` rows of
// gamma.size() values, with the biased variance. y may be x.
void layerNorm(const float* x, std::size_t count, const LayerNormWeights& norm, float epsilon, float* y);

// Attention of one query vector over `length` key and value vectors (rows `stride` floats
// apart), split into `heads` heads of `headSize` consecutive values:
// out = softmax(q . k / sqrt(headSize)) . v for each head, heads side by side in `out`.
// `scores` is scratch space.
void attend(const float* query, const float* keys, const float* values, std::size_t stride, std::size_t length,
            std::size_t heads, std::size_t headSize, float* out, std::vector<float>& scores);

// What log-softmax takes off every value: max + log(sum of e^(value - max)). Values must be
// finite.
float logSoftmaxShift(std::span<const float> values);

} // namespace platform::ctranslate2
