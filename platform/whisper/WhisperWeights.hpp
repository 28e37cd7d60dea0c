#pragma once

#include "platform/whisper/WeightMatrix.hpp"

#include <vector>

namespace platform::whisper {

// Weights of a model as the forward pass reads them: the matrices in the type the file stores
// them in (views of the mapped file), the vectors (biases, norms, position tables) in float32.

// y = W x + b, with W stored as outputs() rows of inputs() values; no bias when empty.
// A kernel-3 convolution is a linear map over inputs() = 3 * channels, indexed
// channel * 3 + tap.
struct WhisperLinear {
    WeightMatrix weight;
    std::vector<float> bias;

    int inputs() const { return weight.columns(); }
    int outputs() const { return weight.rows(); }
};

struct WhisperNorm {
    std::vector<float> weight;
    std::vector<float> bias;
};

struct WhisperAttentionWeights {
    WhisperLinear query, key, value, out; // key has no bias
};

struct WhisperEncoderLayer {
    WhisperNorm attnLn;
    WhisperAttentionWeights attn;
    WhisperNorm mlpLn;
    WhisperLinear mlp0, mlp2;
};

struct WhisperDecoderLayer {
    WhisperNorm attnLn;
    WhisperAttentionWeights attn;
    WhisperNorm crossAttnLn;
    WhisperAttentionWeights crossAttn;
    WhisperNorm mlpLn;
    WhisperLinear mlp0, mlp2;
};

struct WhisperWeights {
    WhisperLinear conv1, conv2;
    std::vector<float> encoderPosition; // nAudioCtx rows of nAudioState
    std::vector<WhisperEncoderLayer> encoderLayers;
    WhisperNorm encoderLnPost;
    WeightMatrix tokenEmbedding;        // nVocab rows of nTextState; also the output projection
    std::vector<float> decoderPosition; // nTextCtx rows of nTextState
    std::vector<WhisperDecoderLayer> decoderLayers;
    WhisperNorm decoderLn;
};

} // namespace platform::whisper
