/*
 * Runs mel frames through convolutions and transformer blocks as row-major activations, one row
 * per time step. The convolutions are rewritten as plain matrix products, so their weights go
 * through the same math::linear as the other layers. The state x is carried from block to block:
 * each half of a block normalises it into normed, works in scratch buffers and adds its result
 * back to x. The scratch buffers are allocated once per call and reused by every block.
 */
#include "platform/whisper/WhisperEncoder.hpp"

#include "platform/whisper/WhisperMath.hpp"

namespace platform::whisper {
namespace {

// Kernel-3 convolution with one sample of zero padding on each side:
// out[t] = W . (in[s t - 1], in[s t], in[s t + 1]), gathered as channel * 3 + tap, then GELU.
std::vector<float> convolve(math::ComputePool& pool, const RowKernels& kernels, const WhisperLinear& conv,
                            const float* in, int inRows, int stride) {
    const int channels = conv.inputs() / 3;
    const int outRows = inRows / stride;
    // Each output row gets its own row of gathered taps, left at zero where a tap falls outside
    // the input, which gives the padding. With stride 2, t = 0 asks for samples -1, 0 and 1, and
    // -1 is skipped.
    std::vector<float> columns(static_cast<std::size_t>(outRows) * conv.inputs(), 0.0f);
    for (int t = 0; t < outRows; ++t) {
        float* column = columns.data() + static_cast<std::size_t>(t) * conv.inputs();
        for (int tap = 0; tap < 3; ++tap) {
            const int source = stride * t - 1 + tap;
            if (source < 0 || source >= inRows) continue;
            const float* row = in + static_cast<std::size_t>(source) * channels;
            for (int c = 0; c < channels; ++c)
                column[c * 3 + tap] = row[c];
        }
    }
    std::vector<float> out(static_cast<std::size_t>(outRows) * conv.outputs());
    math::linear(pool, conv, columns.data(), outRows, out.data());
    math::gelu(pool, kernels, out);
    return out;
}

} // namespace

std::vector<float> whisperEncode(const WhisperModel& model, const float* mel, accelerate::ComputePool& pool,
                                 const RowKernels& kernels) {
    const auto& h = model.hparams();
    const auto& w = model.weights();
    const int rows = h.nAudioCtx, width = h.nAudioState;
    const auto size = static_cast<std::size_t>(rows) * width;

    auto x = [&] {
        // The first convolution keeps all 2 * rows frames and the second halves them, so 3000 mel
        // frames become 1500 rows, as many as the positional table has.
        const auto first = convolve(pool, kernels, w.conv1, mel, 2 * rows, 1);
        return convolve(pool, kernels, w.conv2, first.data(), 2 * rows, 2);
    }();
    for (std::size_t i = 0; i < size; ++i)
        x[i] += w.encoderPosition[i];

    std::vector<float> normed(size), q(size), k(size), v(size), mixed(size), hidden(size * 4);
    const math::AttentionShape shape{rows, rows, width, h.nAudioHead};
    for (const auto& layer : w.encoderLayers) {
        math::layerNorm(pool, layer.attnLn, x.data(), rows, width, normed.data());
        math::linear(pool, layer.attn.query, normed.data(), rows, q.data());
        math::linear(pool, layer.attn.key, normed.data(), rows, k.data());
        math::linear(pool, layer.attn.value, normed.data(), rows, v.data());
        math::attention(pool, shape, q.data(), width, k.data(), width, v.data(), width, mixed.data(), width);
        // Accumulating into x is the residual connection; the inputs come from normed and its
        // projections, so x can be updated in place.
        math::linear(pool, layer.attn.out, mixed.data(), rows, x.data(), true);

        math::layerNorm(pool, layer.mlpLn, x.data(), rows, width, normed.data());
        math::linear(pool, layer.mlp0, normed.data(), rows, hidden.data());
        math::gelu(pool, kernels, hidden);
        math::linear(pool, layer.mlp2, hidden.data(), rows, x.data(), true);
    }
    std::vector<float> out(size);
    math::layerNorm(pool, w.encoderLnPost, x.data(), rows, width, out.data());
    return out;
}

} // namespace platform::whisper
