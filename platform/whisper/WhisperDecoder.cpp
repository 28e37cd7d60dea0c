#include "platform/whisper/WhisperDecoder.hpp"

#include "platform/whisper/WhisperMath.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace platform::whisper {
namespace {

// Hidden values of the MLP per part: a multiple of every block size.
constexpr int mlpSlice = 256;

std::size_t columnOffsetBytes(const WeightMatrix& w, int column) {
    return static_cast<std::size_t>(column) / tensorTypeBlockValues(w.type()) * tensorTypeBlockBytes(w.type());
}

// x[r] += the parts' partial outputs in part order, then the bias.
void addPartials(const std::vector<float>& partials, int parts, int rows, int width, const std::vector<float>& bias,
                 float* x) {
    for (int r = 0; r < rows; ++r) {
        float* row = x + static_cast<std::size_t>(r) * width;
        for (int p = 0; p < parts; ++p) {
            const float* partial = partials.data() + (static_cast<std::size_t>(p) * rows + r) * width;
            for (int i = 0; i < width; ++i)
                row[i] += partial[i];
        }
        if (!bias.empty()) {
            for (int i = 0; i < width; ++i)
                row[i] += bias[static_cast<std::size_t>(i)];
        }
    }
}

} // namespace

WhisperDecoder::WhisperDecoder(const WhisperModel& model, const std::vector<float>& encoded,
                               accelerate::ComputePool& pool)
    : model_(model), pool_(pool), kernels_(RowKernels::best()), heads_(model.hparams().nTextHead),
      headSize_(model.hparams().nTextState / model.hparams().nTextHead),
      mlpSlices_((4 * model.hparams().nTextState + mlpSlice - 1) / mlpSlice) {
    const auto& h = model.hparams();
    const auto crossSize = static_cast<std::size_t>(h.nAudioCtx) * h.nTextState;
    std::vector<float> keys(crossSize), values(crossSize);
    for (const auto& layer : model.weights().decoderLayers) {
        self_.push_back(makeCache(h.nTextCtx));
        auto& cross = cross_.emplace_back(makeCache(h.nAudioCtx));
        math::linear(pool_, layer.crossAttn.key, encoded.data(), h.nAudioCtx, keys.data());
        math::linear(pool_, layer.crossAttn.value, encoded.data(), h.nAudioCtx, values.data());
        pool_.parallelFor(static_cast<std::size_t>(heads_), [&](std::size_t head) {
            const auto column = head * static_cast<std::size_t>(headSize_);
            const auto width = static_cast<std::size_t>(h.nTextState);
            store(cross.keys, cross.capacity, static_cast<int>(head), 0, h.nAudioCtx, keys.data() + column, width);
            store(cross.values, cross.capacity, static_cast<int>(head), 0, h.nAudioCtx, values.data() + column, width);
        });
    }
    scratch_.resize(static_cast<std::size_t>(std::max(heads_, mlpSlices_)));
    logits_.resize(static_cast<std::size_t>(h.nVocab));
}

WhisperDecoder::HalfCache WhisperDecoder::makeCache(int capacity) const {
    const auto size = static_cast<std::size_t>(capacity) * model_.hparams().nTextState;
    return HalfCache{capacity, std::vector<std::uint16_t>(size), std::vector<std::uint16_t>(size)};
}

void WhisperDecoder::store(std::vector<std::uint16_t>& cache, int capacity, int head, int first, int rows,
                           const float* source, std::size_t stride) const {
    const auto size = static_cast<std::size_t>(headSize_);
    std::uint16_t* to = cache.data() + (static_cast<std::size_t>(head) * capacity + first) * size;
    for (int r = 0; r < rows; ++r)
        kernels_.toHalf(source + static_cast<std::size_t>(r) * stride, size, to + static_cast<std::size_t>(r) * size);
}

void WhisperDecoder::project(const WhisperLinear& w, int first, int count, const float* x, int rows, float* y) const {
    const int inputs = w.inputs();
    for (int r = 0; r < rows; ++r) {
        float* out = y + static_cast<std::size_t>(r) * count;
        kernels_.dot(w.weight.type(), w.weight.row(first), w.weight.rowBytes(), count, inputs,
                     x + static_cast<std::size_t>(r) * inputs, out);
        if (!w.bias.empty()) {
            for (int i = 0; i < count; ++i)
                out[i] += w.bias[static_cast<std::size_t>(first + i)];
        }
    }
}

void WhisperDecoder::reserve(int rows) {
    const auto& h = model_.hparams();
    const auto r = static_cast<std::size_t>(rows);
    const auto attention = 3 * r * headSize_ + static_cast<std::size_t>(std::max(h.nTextCtx, h.nAudioCtx)) + headSize_;
    const auto mlp = r * mlpSlice;
    for (auto& scratch : scratch_)
        scratch.resize(std::max(attention, mlp));
    partials_.resize(scratch_.size() * r * h.nTextState);
}

void WhisperDecoder::attentionBlock(const WhisperAttentionWeights& weights, HalfCache& cache, bool self,
                                    const float* normed, int rows, float* x) {
    const int width = model_.hparams().nTextState;
    const auto& out = weights.out.weight;
    // The output projection goes by head when a head's columns are whole blocks.
    const bool byHead = static_cast<std::size_t>(headSize_) % tensorTypeBlockValues(out.type()) == 0;
    std::vector<float> mixed(byHead ? 0 : static_cast<std::size_t>(rows) * width);
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(headSize_)));
    const auto size = static_cast<std::size_t>(headSize_);
    pool_.parallelFor(static_cast<std::size_t>(heads_), [&](std::size_t part) {
        const int head = static_cast<int>(part);
        float* q = scratch_[part].data();
        float* k = q + rows * size;
        float* v = k + rows * size;
        float* scores = v + rows * size;
        float* result = scores + std::max(model_.hparams().nTextCtx, model_.hparams().nAudioCtx);
        project(weights.query, head * headSize_, headSize_, normed, rows, q);
        if (self) {
            project(weights.key, head * headSize_, headSize_, normed, rows, k);
            project(weights.value, head * headSize_, headSize_, normed, rows, v);
            store(cache.keys, cache.capacity, head, position_, rows, k, size);
            store(cache.values, cache.capacity, head, position_, rows, v, size);
        }
        const auto offset = static_cast<std::size_t>(head) * cache.capacity * size;
        for (int r = 0; r < rows; ++r) {
            const int count = self ? position_ + r + 1 : cache.capacity;
            kernels_.dot(TensorType::f16, reinterpret_cast<const std::byte*>(cache.keys.data() + offset),
                         sizeof(std::uint16_t) * size, count, headSize_, q + r * size, scores);
            for (int j = 0; j < count; ++j)
                scores[j] *= scale;
            math::softmax({scores, static_cast<std::size_t>(count)});
            float* mixedHead = byHead ? result : mixed.data() + static_cast<std::size_t>(r) * width + head * size;
            std::fill(mixedHead, mixedHead + size, 0.0f);
            kernels_.weightedSum(cache.values.data() + offset, size, count, headSize_, scores, mixedHead);
            if (byHead) {
                float* partial = partials_.data() + (part * rows + r) * width;
                kernels_.dot(out.type(), out.row(0) + columnOffsetBytes(out, head * headSize_), out.rowBytes(), width,
                             headSize_, mixedHead, partial);
            }
        }
    });
    if (byHead) {
        addPartials(partials_, heads_, rows, width, weights.out.bias, x);
    } else {
        math::linear(pool_, weights.out, mixed.data(), rows, x, true);
    }
}

void WhisperDecoder::mlpBlock(const WhisperDecoderLayer& layer, const float* normed, int rows, float* x) {
    const int width = model_.hparams().nTextState, hidden = layer.mlp0.outputs();
    const auto& second = layer.mlp2.weight;
    pool_.parallelFor(static_cast<std::size_t>(mlpSlices_), [&](std::size_t part) {
        const int first = static_cast<int>(part) * mlpSlice, count = std::min(mlpSlice, hidden - first);
        float* values = scratch_[part].data();
        project(layer.mlp0, first, count, normed, rows, values);
        math::gelu({values, static_cast<std::size_t>(rows) * count});
        for (int r = 0; r < rows; ++r) {
            kernels_.dot(second.type(), second.row(0) + columnOffsetBytes(second, first), second.rowBytes(), width,
                         count, values + static_cast<std::size_t>(r) * count,
                         partials_.data() + (part * rows + r) * width);
        }
    });
    addPartials(partials_, mlpSlices_, rows, width, layer.mlp2.bias, x);
}

std::span<const float> WhisperDecoder::decode(std::span<const int> tokens) {
    const auto& h = model_.hparams();
    const auto& w = model_.weights();
    const int rows = static_cast<int>(tokens.size()), width = h.nTextState;
    if (rows == 0 || rows > remaining()) throw std::length_error("decoder context exceeded");
    const auto size = static_cast<std::size_t>(rows) * width;

    std::vector<float> x(size);
    for (int r = 0; r < rows; ++r) {
        const int token = tokens[static_cast<std::size_t>(r)];
        if (token < 0 || token >= h.nVocab) throw std::out_of_range("token id outside the vocabulary");
        float* row = x.data() + static_cast<std::size_t>(r) * width;
        w.tokenEmbedding.expandRows(token, 1, row);
        const float* position = w.decoderPosition.data() + static_cast<std::size_t>(position_ + r) * width;
        for (int i = 0; i < width; ++i)
            row[i] += position[i];
    }

    reserve(rows);
    std::vector<float> normed(size);
    for (std::size_t l = 0; l < w.decoderLayers.size(); ++l) {
        const auto& layer = w.decoderLayers[l];
        math::layerNorm(pool_, layer.attnLn, x.data(), rows, width, normed.data());
        attentionBlock(layer.attn, self_[l], true, normed.data(), rows, x.data());
        math::layerNorm(pool_, layer.crossAttnLn, x.data(), rows, width, normed.data());
        attentionBlock(layer.crossAttn, cross_[l], false, normed.data(), rows, x.data());
        math::layerNorm(pool_, layer.mlpLn, x.data(), rows, width, normed.data());
        mlpBlock(layer, normed.data(), rows, x.data());
    }
    position_ += rows;

    math::layerNorm(pool_, w.decoderLn, x.data() + size - width, 1, width, normed.data());
    math::multiply(pool_, w.tokenEmbedding, normed.data(), 1, logits_.data());
    return logits_;
}

} // namespace platform::whisper
