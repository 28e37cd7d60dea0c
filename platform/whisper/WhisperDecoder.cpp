#include "platform/whisper/WhisperDecoder.hpp"

#include "platform/whisper/WhisperMath.hpp"

#include <cblas.h>

#include <stdexcept>

namespace platform::whisper {

WhisperDecoder::WhisperDecoder(const WhisperModel& model, const std::vector<float>& encoded) : model_(model) {
    const auto& h = model.hparams();
    const auto selfSize = static_cast<std::size_t>(h.nTextCtx) * h.nTextState;
    const auto crossSize = static_cast<std::size_t>(h.nAudioCtx) * h.nTextState;
    for (const auto& layer : model.weights().decoderLayers) {
        selfKeys_.emplace_back(selfSize);
        selfValues_.emplace_back(selfSize);
        auto& keys = crossKeys_.emplace_back(crossSize);
        auto& values = crossValues_.emplace_back(crossSize);
        math::linear(layer.crossAttn.key, encoded.data(), h.nAudioCtx, keys.data());
        math::linear(layer.crossAttn.value, encoded.data(), h.nAudioCtx, values.data());
    }
    logits_.resize(static_cast<std::size_t>(h.nVocab));
}

std::span<const float> WhisperDecoder::decode(std::span<const int> tokens) {
    const auto& h = model_.hparams();
    const auto& w = model_.weights();
    const int rows = static_cast<int>(tokens.size()), width = h.nTextState;
    if (rows == 0 || rows > remaining()) throw std::length_error("decoder context exceeded");
    const auto size = static_cast<std::size_t>(rows) * width;

    std::vector<float> x(size);
    for (int r = 0; r < rows; ++r) {
        const auto token = static_cast<std::size_t>(tokens[static_cast<std::size_t>(r)]);
        if (token >= static_cast<std::size_t>(h.nVocab)) throw std::out_of_range("token id outside the vocabulary");
        const float* embedding = w.tokenEmbedding.data() + token * width;
        const float* position = w.decoderPosition.data() + static_cast<std::size_t>(position_ + r) * width;
        for (int i = 0; i < width; ++i)
            x[static_cast<std::size_t>(r) * width + i] = embedding[i] + position[i];
    }

    std::vector<float> normed(size), q(size), mixed(size), hidden(size * 4);
    const auto cacheOffset = static_cast<std::size_t>(position_) * width;
    const math::AttentionShape selfShape{rows, position_ + rows, width, h.nTextHead, position_};
    const math::AttentionShape crossShape{rows, h.nAudioCtx, width, h.nTextHead, -1};
    for (std::size_t l = 0; l < w.decoderLayers.size(); ++l) {
        const auto& layer = w.decoderLayers[l];
        math::layerNorm(layer.attnLn, x.data(), rows, width, normed.data());
        math::linear(layer.attn.query, normed.data(), rows, q.data());
        math::linear(layer.attn.key, normed.data(), rows, selfKeys_[l].data() + cacheOffset);
        math::linear(layer.attn.value, normed.data(), rows, selfValues_[l].data() + cacheOffset);
        math::attention(selfShape, q.data(), width, selfKeys_[l].data(), width, selfValues_[l].data(), width,
                        mixed.data(), width, scratch_);
        math::linear(layer.attn.out, mixed.data(), rows, x.data(), true);

        math::layerNorm(layer.crossAttnLn, x.data(), rows, width, normed.data());
        math::linear(layer.crossAttn.query, normed.data(), rows, q.data());
        math::attention(crossShape, q.data(), width, crossKeys_[l].data(), width, crossValues_[l].data(), width,
                        mixed.data(), width, scratch_);
        math::linear(layer.crossAttn.out, mixed.data(), rows, x.data(), true);

        math::layerNorm(layer.mlpLn, x.data(), rows, width, normed.data());
        math::linear(layer.mlp0, normed.data(), rows, hidden.data());
        math::gelu(hidden);
        math::linear(layer.mlp2, hidden.data(), rows, x.data(), true);
    }
    position_ += rows;

    math::layerNorm(w.decoderLn, x.data() + size - width, 1, width, normed.data());
    cblas_sgemv(CblasRowMajor, CblasNoTrans, h.nVocab, width, 1.0f, w.tokenEmbedding.data(), width, normed.data(), 1,
                0.0f, logits_.data(), 1);
    return logits_;
}

} // namespace platform::whisper
