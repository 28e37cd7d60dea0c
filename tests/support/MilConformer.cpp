/*
 * Builds one conformer block in two forms from the same weights: write() emits it as MIL
 * statements through a MilWriter, and reference() evaluates it with nested loops in double, so
 * that the two results can be compared. The constructor fills the weights from deterministic
 * patterns, and both forms only read them. Both go through half a feed-forward, attention,
 * convolution, half a feed-forward and a final norm, so a change to a step or its order in one has
 * to be made in the other. products() works from the dimensions alone and needs no block.
 */
#include "tests/support/MilConformer.hpp"

#include "tests/support/MilLayers.hpp"
#include "tests/support/MultiArrays.hpp"

#include <cmath>
#include <limits>

namespace testsupport::mil {
namespace {

using Matrix = std::vector<double>; // row-major frames × columns

// The reference loops count in int, as the block's dimensions do; an index of a row-major matrix.
std::size_t ix(int i) { return static_cast<std::size_t>(i); }

// Only "fp16" takes the trip through a one-dimensional tensor of that type and back; for another
// type the doubles come back unchanged.
std::vector<double> roundedTo(const std::string& type, const std::vector<double>& values) {
    if (type != "fp16") return values;
    return testsupport::elements(*array(type, {static_cast<std::int64_t>(values.size())}, values));
}

// Deterministic values of about `scale` in magnitude.
std::vector<double> pattern(std::size_t count, double scale, double phase) { return ramp(count, scale, phase); }

} // namespace

// dimensions_ is set in the initializer list because norm() reads its width in the body. The
// weights start at phases that differ from layer to layer, so that swapping two layers of the same
// shape, such as query_ and key_, changes the result.
ConformerBlock::ConformerBlock(Dimensions dimensions) : dimensions_(dimensions) {
    const int d = dimensions.width;
    ff1Norm_ = norm(0.1);
    attentionNorm_ = norm(0.2);
    convNorm_ = norm(0.3);
    ff2Norm_ = norm(0.4);
    finalNorm_ = norm(0.5);
    ff1In_ = linear(4 * d, d, 1.0);
    ff1Out_ = linear(d, 4 * d, 1.1);
    query_ = linear(d, d, 1.2);
    key_ = linear(d, d, 1.3);
    value_ = linear(d, d, 1.4);
    projection_ = linear(d, d, 1.5);
    // Twice the width comes out because the gate that follows uses one half of the channels to
    // scale the other.
    pointwise1_ = linear(2 * d, d, 1.6);
    pointwise2_ = linear(d, d, 1.7);
    ff2In_ = linear(4 * d, d, 1.8);
    ff2Out_ = linear(d, 4 * d, 1.9);
    // One row of taps per channel, not a full matrix: the "inputs" here are the kernel's taps, so
    // the scale is 1/√kernel, about 0.447 for 5 taps.
    depthwise_ = linear(d, dimensions.kernel, 2.0);
    const auto n = static_cast<std::size_t>(d);
    bnMean_ = pattern(n, 0.1, 2.1);
    bnVariance_ = pattern(n, 0.4, 2.2);
    // The absolute value plus 0.6 keeps each variance at 0.6 or more, so the square root and
    // division in the batch norm are well defined.
    for (auto& v : bnVariance_)
        v = 0.6 + std::fabs(v);
    bnGamma_ = pattern(n, 0.2, 2.3);
    for (auto& v : bnGamma_)
        v += 1;
    bnBeta_ = pattern(n, 0.1, 2.4);
}

// The scale 1/√inputs keeps a sum over many inputs from growing with their number: 16 inputs give
// 0.25 and 64 give 0.125. Weights are row-major with one row per output, the order both write()
// and reference() expect. The bias takes a phase 0.5 further on.
ConformerBlock::Linear ConformerBlock::linear(int outputs, int inputs, double phase) const {
    const double scale = 1.0 / std::sqrt(static_cast<double>(inputs));
    return {outputs, inputs,
            pattern(static_cast<std::size_t>(outputs) * static_cast<std::size_t>(inputs), scale, phase),
            pattern(static_cast<std::size_t>(outputs), 0.1, phase + 0.5)};
}

// Gamma is shifted to lie around 1 and beta stays around 0, so the norm rescales its input gently
// instead of wiping it out.
ConformerBlock::Norm ConformerBlock::norm(double phase) const {
    auto gamma = pattern(static_cast<std::size_t>(dimensions_.width), 0.1, phase);
    for (auto& v : gamma)
        v += 1;
    return {gamma, pattern(static_cast<std::size_t>(dimensions_.width), 0.1, phase + 0.5)};
}

// Each entry (m, n, k) is an m × n result with inner dimension k, in the order the block runs
// them. With the default dimensions (12 frames, width 16, 4 heads) the first is {12, 64, 16}, and
// there are 5 + 2 · 4 + 5 = 18 entries. The depthwise convolution has no entry, as it does not mix
// channels.
std::vector<std::array<int, 3>> ConformerBlock::products(const Dimensions& dimensions) {
    const int t = dimensions.frames, d = dimensions.width, h = dimensions.heads;
    std::vector<std::array<int, 3>> list{{t, 4 * d, d}, {t, d, 4 * d}, {t, d, d}, {t, d, d}, {t, d, d}};
    // Per head, queries times transposed keys and then weights times values: {12, 12, 4} and {12,
    // 4, 12} by default.
    for (int i = 0; i < h; ++i) {
        list.push_back({t, t, d / h});
        list.push_back({t, d / h, t});
    }
    // The attention's output projection, then the two pointwise convolutions in channel-major form
    // (channels × frames), then the second feed-forward.
    list.insert(list.end(), {{t, d, d}, {2 * d, t, d}, {d, t, d}, {t, 4 * d, d}, {t, d, 4 * d}});
    return list;
}

// Each mil.op call appends a statement and returns the name by which later statements refer to its
// result, so the calls have to follow the flow of data. The heads must divide the width: dk is an
// integer quotient, and the reshapes need h · dk to equal d.
std::filesystem::path ConformerBlock::write(const std::filesystem::path& folder, const std::string& name,
                                            const std::string& type) const {
    const std::int64_t t = dimensions_.frames, d = dimensions_.width, h = dimensions_.heads, dk = d / h;
    MilWriter mil;
    const auto x = mil.input("x", type, {1, t, d});
    const auto layerNorm = [&](const std::string& in, const Norm& n) {
        return mil.op("layer_norm",
                      {{"x", in},
                       {"axes", mil.integers({-1})},
                       {"gamma", mil.constant(type, {d}, n.gamma)},
                       {"beta", mil.constant(type, {d}, n.beta)},
                       {"epsilon", mil.real(1e-5, type)}},
                      type, {1, t, d});
    };
    const auto dense = [&](const std::string& in, const Linear& l) {
        return mil.op("linear",
                      {{"x", in},
                       {"weight", mil.constant(type, {l.outputs, l.inputs}, l.weight)},
                       {"bias", mil.constant(type, {l.outputs}, l.bias)}},
                      type, {1, t, l.outputs});
    };
    // The residual adds half of the module's output to the unnormalized input, since the norm
    // applies only inside the branch. reference() uses the same 0.5.
    const auto feedForward = [&](const std::string& in, const Norm& n, const Linear& first, const Linear& second) {
        const auto hidden = mil.op("silu", {{"x", dense(layerNorm(in, n), first)}}, type, {1, t, 4 * d});
        const auto half = mil.op("mul", {{"x", dense(hidden, second)}, {"y", mil.real(0.5, type)}}, type, {1, t, d});
        return mil.op("add", {{"x", in}, {"y", half}}, type, {1, t, d});
    };
    // Cuts the width into heads and moves the head axis ahead of time, so that matmul treats heads
    // as a batch: by default [1, 12, 16] becomes [1, 12, 4, 4] and then [1, 4, 12, 4].
    const auto heads = [&](const std::string& in) {
        const auto split = mil.op("reshape", {{"x", in}, {"shape", mil.integers({1, t, h, dk})}}, type, {1, t, h, dk});
        return mil.op("transpose", {{"x", split}, {"perm", mil.integers({0, 2, 1, 3})}}, type, {1, h, t, dk});
    };

    auto y = feedForward(x, ff1Norm_, ff1In_, ff1Out_);

    const auto attended = layerNorm(y, attentionNorm_);
    const auto q = heads(dense(attended, query_));
    const auto k = heads(dense(attended, key_));
    const auto v = heads(dense(attended, value_));
    const auto scores =
        mil.op("matmul", {{"x", q}, {"y", k}, {"transpose_x", mil.flag(false)}, {"transpose_y", mil.flag(true)}}, type,
               {1, h, t, t});
    // Scaling by 1/√dk, which is 0.5 for a head width of 4, keeps the dot products from growing
    // with the head width before the softmax.
    const auto scaled = mil.op("mul", {{"x", scores}, {"y", mil.real(1.0 / std::sqrt(static_cast<double>(dk)), type)}},
                               type, {1, h, t, t});
    // The last axis runs over the keys, so the weights of each query sum to 1.
    const auto weights = mil.op("softmax", {{"x", scaled}, {"axis", mil.integer(-1)}}, type, {1, h, t, t});
    const auto context = mil.op("matmul", {{"x", weights}, {"y", v}}, type, {1, h, t, dk});
    // Time has to come back ahead of the heads before the reshape; joining [1, h, t, dk] directly
    // would mix values of different frames into one row.
    const auto back = mil.op("transpose", {{"x", context}, {"perm", mil.integers({0, 2, 1, 3})}}, type, {1, t, h, dk});
    const auto joined = mil.op("reshape", {{"x", back}, {"shape", mil.integers({1, t, d})}}, type, {1, t, d});
    y = mil.op("add", {{"x", y}, {"y", dense(joined, projection_)}}, type, {1, t, d});

    // The convolutions take channels before time, so the module works on [1, d, t] until the
    // transpose back before its residual.
    const auto channels =
        mil.op("transpose", {{"x", layerNorm(y, convNorm_)}, {"perm", mil.integers({0, 2, 1})}}, type, {1, d, t});
    // A kernel of one tap makes the convolution a linear layer over channels, so the row-major
    // weights fit with just a trailing dimension of 1.
    const auto widened = mil.op("conv",
                                {{"x", channels},
                                 {"weight", mil.constant(type, {2 * d, d, 1}, pointwise1_.weight)},
                                 {"bias", mil.constant(type, {2 * d}, pointwise1_.bias)}},
                                type, {1, 2 * d, t});
    // The first half carries the values and the second half the gates; reference() relies on this
    // order when it reads the columns past d.
    const auto halves = mil.ops("split", {{"x", widened}, {"axis", mil.integer(1)}, {"num_splits", mil.integer(2)}},
                                {tensorType(type, {1, d, t}), tensorType(type, {1, d, t})});
    const auto gated = mil.op("mul", {{"x", halves[0]}, {"y", mil.op("sigmoid", {{"x", halves[1]}}, type, {1, d, t})}},
                              type, {1, d, t});
    // With as many groups as channels each filter sees one channel, hence the 1 in the weight's
    // shape. "same" padding keeps the t frames: 5 taps add 2 zeros at each side.
    const auto depthwise = mil.op("conv",
                                  {{"x", gated},
                                   {"weight", mil.constant(type, {d, 1, dimensions_.kernel}, depthwise_.weight)},
                                   {"bias", mil.constant(type, {d}, depthwise_.bias)},
                                   {"groups", mil.integer(d)},
                                   {"pad_type", mil.text("same")}},
                                  type, {1, d, t});
    // No epsilon is given here, so the operator's default applies; reference() takes it as 1e-5.
    const auto normalized = mil.op("batch_norm",
                                   {{"x", depthwise},
                                    {"mean", mil.constant(type, {d}, bnMean_)},
                                    {"variance", mil.constant(type, {d}, bnVariance_)},
                                    {"gamma", mil.constant(type, {d}, bnGamma_)},
                                    {"beta", mil.constant(type, {d}, bnBeta_)}},
                                   type, {1, d, t});
    const auto activated = mil.op("silu", {{"x", normalized}}, type, {1, d, t});
    const auto projected = mil.op("conv",
                                  {{"x", activated},
                                   {"weight", mil.constant(type, {d, d, 1}, pointwise2_.weight)},
                                   {"bias", mil.constant(type, {d}, pointwise2_.bias)}},
                                  type, {1, d, t});
    const auto convolved = mil.op("transpose", {{"x", projected}, {"perm", mil.integers({0, 2, 1})}}, type, {1, t, d});
    y = mil.op("add", {{"x", y}, {"y", convolved}}, type, {1, t, d});

    y = feedForward(y, ff2Norm_, ff2In_, ff2Out_);
    // Written as raw text so that the result gets the fixed name "y", which returns() names as the
    // output. The layer norm's own statement is emitted first, while the argument is being built.
    mil.raw(tensorType(type, {1, t, d}) + " y = identity(x = " + layerNorm(y, finalNorm_) + ")[name = string(\"y\")];");
    mil.returns({"y"});
    return mil.write(folder, name);
}

// The input must hold exactly frames × width values, because the loops index by the dimensions.
// The weights are rounded to the type, but intermediate results stay in double, so small
// differences from a run in lower precision are to be expected.
std::vector<double> ConformerBlock::reference(const std::vector<double>& input, const std::string& type) const {
    const int t = dimensions_.frames, d = dimensions_.width, h = dimensions_.heads, dk = d / h, k = dimensions_.kernel;
    const auto r = [&](const std::vector<double>& v) { return roundedTo(type, v); };
    // Normalizes each frame over its columns with the variance divided by d, not d − 1. The
    // epsilon sits inside the root, so a constant frame divides by √1e-5 and comes out as beta.
    const auto layerNorm = [&](const Matrix& in, const Norm& n) {
        const auto gamma = r(n.gamma), beta = r(n.beta);
        Matrix out(in.size());
        for (int f = 0; f < t; ++f) {
            double mean = 0, variance = 0;
            for (int c = 0; c < d; ++c)
                mean += in[ix(f * d + c)];
            mean /= d;
            for (int c = 0; c < d; ++c)
                variance += std::pow(in[ix(f * d + c)] - mean, 2);
            variance /= d;
            for (int c = 0; c < d; ++c) {
                const auto i = ix(f * d + c);
                out[i] = (in[i] - mean) / std::sqrt(variance + 1e-5) * gamma[ix(c)] + beta[ix(c)];
            }
        }
        return out;
    };
    const auto dense = [&](const Matrix& in, const Linear& l) {
        const auto w = r(l.weight), b = r(l.bias);
        Matrix out(ix(t * l.outputs));
        for (int f = 0; f < t; ++f)
            for (int o = 0; o < l.outputs; ++o) {
                double s = b[ix(o)];
                for (int i = 0; i < l.inputs; ++i)
                    s += in[ix(f * l.inputs + i)] * w[ix(o * l.inputs + i)];
                out[ix(f * l.outputs + o)] = s;
            }
        return out;
    };
    const auto feedForward = [&](const Matrix& in, const Norm& n, const Linear& first, const Linear& second) {
        auto hidden = dense(layerNorm(in, n), first);
        // SiLU is v · sigmoid(v); the right side is evaluated with the old v before the product is
        // stored.
        for (auto& v : hidden)
            v *= sigmoid(v);
        auto out = dense(hidden, second);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = in[i] + 0.5 * out[i];
        return out;
    };

    Matrix y = feedForward(input, ff1Norm_, ff1In_, ff1Out_);

    const auto attended = layerNorm(y, attentionNorm_);
    const auto q = dense(attended, query_), kk = dense(attended, key_), v = dense(attended, value_);
    Matrix joined(y.size());
    // The heads are not split into separate matrices: head number `head` owns columns head · dk up
    // to head · dk + dk − 1 of each row, so head 2 with dk = 4 reads and writes columns 8 to 11.
    for (int head = 0; head < h; ++head)
        for (int i = 0; i < t; ++i) {
            std::vector<double> scores(ix(t));
            double top = -std::numeric_limits<double>::infinity();
            for (int j = 0; j < t; ++j) {
                double s = 0;
                for (int e = 0; e < dk; ++e)
                    s += q[ix(i * d + head * dk + e)] * kk[ix(j * d + head * dk + e)];
                scores[ix(j)] = s / std::sqrt(static_cast<double>(dk));
                top = std::max(top, scores[ix(j)]);
            }
            // Subtracting the top score leaves the softmax unchanged but keeps exp() in range.
            // Scores of 1000 and 999 become 1 and 0.368, giving weights 0.731 and 0.269, where
            // exp(1000) would overflow.
            double total = 0;
            for (auto& s : scores)
                total += (s = std::exp(s - top));
            for (int e = 0; e < dk; ++e) {
                double s = 0;
                for (int j = 0; j < t; ++j)
                    s += scores[ix(j)] / total * v[ix(j * d + head * dk + e)];
                joined[ix(i * d + head * dk + e)] = s;
            }
        }
    const auto projected = dense(joined, projection_);
    for (std::size_t i = 0; i < y.size(); ++i)
        y[i] += projected[i];

    const auto normalized = layerNorm(y, convNorm_);
    const auto widened = dense(normalized, pointwise1_); // frames × 2d: a pointwise conv is a linear over channels
    Matrix gated(y.size());
    // Each widened row holds d values and then d gates, so with a width of 16 column 3 is scaled
    // by the sigmoid of column 19.
    for (int f = 0; f < t; ++f)
        for (int c = 0; c < d; ++c)
            gated[ix(f * d + c)] = widened[ix(f * 2 * d + c)] * sigmoid(widened[ix(f * 2 * d + d + c)]);
    const auto taps = r(depthwise_.weight), tapBias = r(depthwise_.bias);
    const auto mean = r(bnMean_), variance = r(bnVariance_), gamma = r(bnGamma_), beta = r(bnBeta_);
    Matrix activated(y.size());
    for (int f = 0; f < t; ++f)
        for (int c = 0; c < d; ++c) {
            double s = tapBias[ix(c)];
            for (int j = 0; j < k; ++j) {
                // Centres the taps on frame f. With 5 taps, frame 0 covers −2 to 2; positions
                // outside the sequence are skipped, which equals zero padding.
                const int at = f - (k - 1) / 2 + j;
                if (at >= 0 && at < t) s += taps[ix(c * k + j)] * gated[ix(at * d + c)];
            }
            const auto ci = ix(c);
            // Batch norm uses the stored mean and variance of the channel, not statistics of this
            // input, so it does not tie frames together.
            s = (s - mean[ci]) / std::sqrt(variance[ci] + 1e-5) * gamma[ci] + beta[ci];
            activated[ix(f * d + c)] = s * sigmoid(s);
        }
    const auto convolved = dense(activated, pointwise2_);
    for (std::size_t i = 0; i < y.size(); ++i)
        y[i] += convolved[i];

    y = feedForward(y, ff2Norm_, ff2In_, ff2Out_);
    return layerNorm(y, finalNorm_);
}

} // namespace testsupport::mil
