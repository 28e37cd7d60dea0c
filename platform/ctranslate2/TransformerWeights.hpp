#pragma once

#include "platform/ctranslate2/WeightMatrix.hpp"

#include <cstddef>
#include <vector>

namespace platform::ctranslate2 {

// The weights of a pre-norm Transformer encoder-decoder (the M2M100 layout), as TransformerModel
// builds them from a model file. Plain immutable data; the forward passes read it concurrently.

struct LayerNormWeights {
    std::vector<float> gamma; // width values
    std::vector<float> beta;  // width values
};

// y = x * W^T + b.
struct LinearWeights {
    WeightMatrix weight;
    std::vector<float> bias; // weight.rows() values

    void apply(accelerate::ComputePool& pool, const float* x, std::size_t count, float* y, bool relu = false) const {
        weight.multiply(pool, x, count, y, bias.data(), relu);
    }
    std::size_t outputs() const { return weight.rows(); }
};

struct FeedForwardWeights {
    LayerNormWeights norm;
    LinearWeights inner; // [ffn width, width], followed by ReLU
    LinearWeights outer; // [width, ffn width]
};

struct SelfAttentionWeights {
    LayerNormWeights norm;
    LinearWeights queryKeyValue; // [3 * width, width]: queries, keys, values in that order
    LinearWeights output;        // [width, width]
};

struct CrossAttentionWeights {
    LayerNormWeights norm;
    LinearWeights query;    // [width, width], over the decoder state
    LinearWeights keyValue; // [2 * width, width], over the encoder output
    LinearWeights output;   // [width, width]
};

struct EncoderLayerWeights {
    SelfAttentionWeights selfAttention;
    FeedForwardWeights feedForward;
};

struct DecoderLayerWeights {
    SelfAttentionWeights selfAttention;
    CrossAttentionWeights crossAttention;
    FeedForwardWeights feedForward;
};

// Token embeddings (times their scale) plus the stored position rows.
struct EmbeddingWeights {
    WeightMatrix table;           // [vocabulary size, width]
    float scale = 1;              // the embeddings' multiplier
    std::vector<float> positions; // position rows of width values; row t is added at position t
    std::size_t positionCount = 0;
};

struct TransformerWeights {
    std::size_t width = 0; // model width (d_model)
    float epsilon = 1e-5f; // of every layer norm
    EmbeddingWeights encoderEmbeddings;
    std::size_t encoderHeads = 0;
    std::vector<EncoderLayerWeights> encoderLayers;
    LayerNormWeights encoderNorm; // after the last encoder layer
    EmbeddingWeights decoderEmbeddings;
    std::size_t decoderHeads = 0;
    std::vector<DecoderLayerWeights> decoderLayers;
    LayerNormWeights decoderNorm; // after the last decoder layer
    WeightMatrix projection;      // [vocabulary size, width], no bias: the output logits
};

} // namespace platform::ctranslate2
