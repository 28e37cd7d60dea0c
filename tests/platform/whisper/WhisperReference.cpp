/*
 * Turns samples into log-mel frames, mel frames into encoder rows, and token ids into logits,
 * fetching each weight from the model by tensor name. The matrix that encode returns goes to
 * logits as it is, and greedy calls logits once per step with the sequence grown by its last
 * choice. logMel returns doubles while encode reads floats, so a caller converts in between.
 * Matrices carry no shape: the row width is passed along or taken from the model, and row counts
 * come from dividing the size by it. Nothing is kept between calls.
 */
#include "tests/platform/whisper/WhisperReference.hpp"

#include "platform/accelerate/Float16.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace reference {
namespace {

using testsupport::TinyWhisperModel;

const std::vector<float>& values(const TinyWhisperModel& model, const std::string& name) {
    return model.tensor(name).readBack;
}

// y = W x + b for every row of x; W has `out` rows of `in` values.
Matrix linear(const TinyWhisperModel& model, const std::string& name, const Matrix& x, int in, bool bias = true) {
    const auto& w = values(model, name + ".weight");
    // The output width is not passed in but follows from the weight count: with in = 8, a tensor
    // of 256 weights gives 32 outputs per row.
    const int out = static_cast<int>(w.size()) / in;
    const int rows = static_cast<int>(x.size()) / in;
    Matrix y(static_cast<std::size_t>(rows) * out);
    for (int r = 0; r < rows; ++r) {
        for (int o = 0; o < out; ++o) {
            // The bias tensor is looked up only when one is wanted. Key projections pass false, so
            // no `.bias` is requested under their names.
            double sum = bias ? values(model, name + ".bias")[static_cast<std::size_t>(o)] : 0.0;
            for (int i = 0; i < in; ++i)
                sum += w[static_cast<std::size_t>(o * in + i)] * x[static_cast<std::size_t>(r * in + i)];
            y[static_cast<std::size_t>(r * out + o)] = sum;
        }
    }
    return y;
}

// Layer norm, row by row: subtract the mean, divide by the standard deviation (population form,
// dividing by width), then apply the learned gain and bias. The row {1, 3} has mean 2 and variance
// 1, so it becomes about {-1, 1} before the gain. The 1e-5 keeps a constant row from dividing by
// zero; such a row comes out as the bias.
Matrix norm(const TinyWhisperModel& model, const std::string& name, const Matrix& x, int width) {
    const auto& g = values(model, name + ".weight");
    const auto& b = values(model, name + ".bias");
    Matrix y(x.size());
    for (std::size_t r = 0; r < x.size() / width; ++r) {
        double mean = 0, variance = 0;
        for (int i = 0; i < width; ++i)
            mean += x[r * width + i] / width;
        for (int i = 0; i < width; ++i)
            variance += (x[r * width + i] - mean) * (x[r * width + i] - mean) / width;
        for (int i = 0; i < width; ++i) {
            y[r * width + i] = (x[r * width + i] - mean) / std::sqrt(variance + 1e-5) * g[i] + b[i];
        }
    }
    return y;
}

// The exact erf form of GELU, not the tanh approximation, which gives slightly different values.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Adds a residual branch in place; y must hold at least as many values as x.
void add(Matrix& x, const Matrix& y) {
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += y[i];
}

// Attention of query rows over key rows; with `causal`, query i sees keys 0..i.
Matrix attend(const Matrix& q, const Matrix& k, const Matrix& v, int width, int heads, bool causal) {
    const int queries = static_cast<int>(q.size()) / width, keys = static_cast<int>(k.size()) / width;
    // Each head works on its own slice of the columns: with width 8 and 2 heads, size is 4 and
    // head 1 uses columns 4 to 7 of every row. The width has to be a multiple of the head count
    // for the slices to cover it.
    const int size = width / heads;
    Matrix out(q.size(), 0.0);
    for (int h = 0; h < heads; ++h) {
        for (int i = 0; i < queries; ++i) {
            std::vector<double> weights(static_cast<std::size_t>(keys), 0.0);
            double total = 0.0;
            // The causal case needs at least as many keys as queries, which holds in
            // self-attention because both come from the same rows.
            const int visible = causal ? i + 1 : keys;
            for (int j = 0; j < visible; ++j) {
                double dot = 0.0;
                for (int d = 0; d < size; ++d)
                    dot += q[i * width + h * size + d] * k[j * width + h * size + d];
                weights[j] = std::exp(dot / std::sqrt(static_cast<double>(size)));
                total += weights[j];
            }
            // Softmax needs the sum over all visible keys first, so the weights are divided by
            // `total` only in this second pass.
            for (int j = 0; j < visible; ++j) {
                for (int d = 0; d < size; ++d)
                    out[i * width + h * size + d] += weights[j] / total * v[j * width + h * size + d];
            }
        }
    }
    return out;
}

// The decoder keeps its keys and values in float16: the same values rounded once.
Matrix halfRounded(Matrix x) {
    for (auto& value : x)
        value = platform::accelerate::halfToFloat(platform::accelerate::doubleToHalf(value));
    return x;
}

// The decoder's (causal) self-attention reads its keys and values from its float16 cache.
Matrix selfAttention(const TinyWhisperModel& model, const std::string& prefix, const Matrix& x, int width, int heads,
                     bool decoder) {
    const auto q = linear(model, prefix + ".query", x, width);
    auto k = linear(model, prefix + ".key", x, width, false);
    auto v = linear(model, prefix + ".value", x, width);
    // One flag selects both decoder traits: the float16 rounding here and the causal mask in
    // attend below. Queries stay in double precision.
    if (decoder) {
        k = halfRounded(std::move(k));
        v = halfRounded(std::move(v));
    }
    return linear(model, prefix + ".out", attend(q, k, v, width, heads, decoder), width);
}

Matrix mlp(const TinyWhisperModel& model, const std::string& prefix, const Matrix& x, int width) {
    auto hidden = linear(model, prefix + ".mlp.0", x, width);
    for (auto& value : hidden)
        value = gelu(value);
    // The input width here must match what `.mlp.0` produced, so that tensor has to hold 4 * width
    // rows of weights.
    return linear(model, prefix + ".mlp.2", hidden, 4 * width);
}

// out[t][o] = b[o] + sum over c, k of W[o][c][k] x[stride t + k - 1][c], zero outside.
Matrix conv(const TinyWhisperModel& model, const std::string& name, const Matrix& x, int channels, int stride) {
    const auto& w = values(model, name + ".weight");
    const auto& b = values(model, name + ".bias");
    // With stride 2 the row count halves, and an odd last row adds no output row of its own.
    const int inRows = static_cast<int>(x.size()) / channels, outRows = inRows / stride;
    const int outputs = static_cast<int>(b.size());
    Matrix y(static_cast<std::size_t>(outRows) * outputs);
    for (int t = 0; t < outRows; ++t) {
        for (int o = 0; o < outputs; ++o) {
            double sum = b[o];
            for (int c = 0; c < channels; ++c) {
                for (int k = 0; k < 3; ++k) {
                    const int s = stride * t + k - 1;
                    // Kernel width 3 is centred on stride * t. With stride 2, t = 0 covers rows
                    // -1, 0 and 1, where -1 is skipped and so counts as zero; t = 1 covers rows 1,
                    // 2 and 3.
                    if (s >= 0 && s < inRows) sum += w[(o * channels + c) * 3 + k] * x[s * channels + c];
                }
            }
            // The activation is folded in here, so encode applies none after its convolutions.
            y[t * outputs + o] = gelu(sum);
        }
    }
    return y;
}

} // namespace

Matrix logMel(const TinyWhisperModel& model, std::span<const float> samples, std::size_t padding) {
    const int nMels = model.hparams().nMels;
    const auto total = static_cast<long>(samples.size() + padding);
    auto at = [&](long i) -> double {
        // Frames exist only when total is at least 160, and their windows stay within -200 to
        // total + 39, so these two reflections always land inside the signal. With total = 1600,
        // index -200 reads 200 and index 1600 reads 1598.
        if (i < 0) i = -i;                       // reflect at the start
        if (i >= total) i = 2 * (total - 1) - i; // and at the end
        // The padding is never stored: a position past the samples reads as zero, including one
        // reached by reflection.
        return i < static_cast<long>(samples.size()) ? samples[static_cast<std::size_t>(i)] : 0.0;
    };
    // One frame per 160 samples, with a partial hop dropped: 1700 samples give 10 frames, and
    // fewer than 160 give an empty matrix.
    const long frames = total / 160;
    Matrix mel(static_cast<std::size_t>(frames) * nMels);
    double maximum = -1e300;
    for (long f = 0; f < frames; ++f) {
        std::vector<double> power(201);
        // The spectrum of 400 real samples is symmetric, so bins 0 to 200 hold all of it.
        for (int k = 0; k < 201; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < 400; ++n) {
                // The window is centred on sample f * 160: n = 200 reads exactly that sample with
                // weight 1. Dividing by 400 rather than 399 makes it the periodic Hann window.
                const double x = at(f * 160 - 200 + n) * (0.5 - 0.5 * std::cos(2 * M_PI * n / 400));
                re += x * std::cos(2 * M_PI * k * n / 400);
                im -= x * std::sin(2 * M_PI * k * n / 400);
            }
            power[k] = re * re + im * im;
        }
        for (int m = 0; m < nMels; ++m) {
            double sum = 0;
            for (int k = 0; k < 201; ++k)
                sum += model.melFilters()[m * 201 + k] * power[k];
            // The floor keeps silence finite: a zero sum becomes -10 instead of minus infinity.
            mel[f * nMels + m] = std::log10(std::max(sum, 1e-10));
            maximum = std::max(maximum, mel[f * nMels + m]);
        }
    }
    // Needs the maximum over all frames, hence a separate pass. With a maximum of 1, a value of
    // -10 is raised to -7 and becomes -0.75, while the maximum itself becomes 1.25.
    for (auto& value : mel)
        value = (std::max(value, maximum - 8.0) + 4.0) / 4.0;
    return mel;
}

Matrix encode(const TinyWhisperModel& model, const float* mel) {
    const auto& h = model.hparams();
    const int width = h.nAudioState;
    // `mel` must point to 2 * nAudioCtx * nMels floats. The stride of 2 in the second convolution
    // then leaves nAudioCtx rows, matching the positional embedding added below.
    Matrix x(mel, mel + 2 * h.nAudioCtx * h.nMels);
    x = conv(model, "encoder.conv1", x, h.nMels, 1);
    x = conv(model, "encoder.conv2", x, width, 2);
    add(x, Matrix(values(model, "encoder.positional_embedding").begin(),
                  values(model, "encoder.positional_embedding").end()));
    for (int l = 0; l < h.nAudioLayer; ++l) {
        const auto prefix = "encoder.blocks." + std::to_string(l);
        // The branch sees normalised rows, but its result is added to the unnormalised x; the
        // branch is complete before add changes x.
        add(x, selfAttention(model, prefix + ".attn", norm(model, prefix + ".attn_ln", x, width), width, h.nAudioHead,
                             false));
        add(x, mlp(model, prefix, norm(model, prefix + ".mlp_ln", x, width), width));
    }
    return norm(model, "encoder.ln_post", x, width);
}

std::vector<double> logits(const TinyWhisperModel& model, const Matrix& encoded, const std::vector<int>& tokens) {
    const auto& h = model.hparams();
    const int width = h.nTextState;
    const auto& embedding = values(model, "decoder.token_embedding.weight");
    const auto& position = values(model, "decoder.positional_embedding");
    Matrix x(tokens.size() * width);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Token ids index embedding rows directly, and each position needs its own row in the
        // positional table, which bounds the sequence length.
        for (int d = 0; d < width; ++d)
            x[i * width + d] = embedding[tokens[i] * width + d] + position[i * width + d];
    }
    for (int l = 0; l < h.nTextLayer; ++l) {
        const auto prefix = "decoder.blocks." + std::to_string(l);
        add(x, selfAttention(model, prefix + ".attn", norm(model, prefix + ".attn_ln", x, width), width, h.nTextHead,
                             true));
        const auto q =
            linear(model, prefix + ".cross_attn.query", norm(model, prefix + ".cross_attn_ln", x, width), width);
        // The encoder rows are read with the text width, so nAudioState and nTextState must be
        // equal.
        const auto k = halfRounded(linear(model, prefix + ".cross_attn.key", encoded, width, false));
        const auto v = halfRounded(linear(model, prefix + ".cross_attn.value", encoded, width));
        add(x, linear(model, prefix + ".cross_attn.out", attend(q, k, v, width, h.nTextHead, false), width));
        add(x, mlp(model, prefix, norm(model, prefix + ".mlp_ln", x, width), width));
    }
    // Only the last position is scored, so `tokens` must not be empty. norm treats rows
    // independently, so normalising this row alone gives the same result as normalising them all.
    const Matrix last(x.end() - width, x.end());
    const auto final = norm(model, "decoder.ln", last, width);
    std::vector<double> out(static_cast<std::size_t>(h.nVocab));
    for (int t = 0; t < h.nVocab; ++t) {
        // The token embedding doubles as the output projection: each logit is the dot product of
        // the final row with that token's embedding.
        for (int d = 0; d < width; ++d)
            out[t] += embedding[t * width + d] * final[d];
    }
    return out;
}

Greedy greedy(const TinyWhisperModel& model, const Matrix& encoded, const std::vector<int>& prompt, int eot, int limit,
              const std::function<bool(int, int)>& allowed) {
    Greedy result;
    auto sequence = prompt;
    for (int step = 0; step < limit; ++step) {
        const auto scores = logits(model, encoded, sequence);
        int best = -1, second = -1;
        for (int t = 0; t < static_cast<int>(scores.size()); ++t) {
            if (!allowed(t, step)) continue;
            // The old best becomes the runner-up when it is beaten: scores 1, 3, 2 end with best =
            // 1 and second = 2, a margin of 1. On a tie the lower id wins and the margin is 0.
            if (best < 0 || scores[t] > scores[best]) {
                second = best;
                best = t;
            } else if (second < 0 || scores[t] > scores[second]) {
                second = t;
            }
        }
        // Taken before the end check, so the choice of `eot` counts towards the margin too.
        // `allowed` must admit at least two tokens at each step, or there is no runner-up to
        // subtract.
        result.smallestMargin = std::min(result.smallestMargin, scores[best] - scores[second]);
        if (best == eot) break;
        result.tokens.push_back(best);
        sequence.push_back(best);
    }
    return result;
}

} // namespace reference
