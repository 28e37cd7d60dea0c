/*
 * Provides the layers and helpers from which test networks are assembled, in pairs: one form emits
 * MIL statements, the other computes the same in double on row-major matrices. A layer draws its
 * weights from a seed in its constructor, and both forms read them. Weights are brought to the
 * precision of the program's tensors, while sums stay in double. The free functions cover masks,
 * attention, frame averages and activations, and argmaxRows() reduces scores to decisions with a
 * margin that tells how close they were.
 */
#include "tests/support/MilLayers.hpp"

#include "platform/accelerate/Float16.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace testsupport::mil {
namespace {

// Gives the row count and rejects a width that does not divide the size. An empty matrix is valid
// and has 0 rows.
std::size_t rowsOf(const Matrix& x, int width) {
    if (width <= 0 || x.size() % static_cast<std::size_t>(width) != 0)
        throw std::invalid_argument("a matrix of " + std::to_string(x.size()) + " values has no rows of width " +
                                    std::to_string(width));
    return x.size() / static_cast<std::size_t>(width);
}

// Shared by LayerNorm's write() and apply(), so the two cannot drift apart.
constexpr double layerNormEpsilon = 1e-5;

// The values as a tensor of `type` holds them.
std::vector<double> storedAs(const std::string& type, std::vector<double> values) {
    // Other types pass unchanged here; Dense and LayerNorm cast to float when they apply the
    // weights, which leaves a half value as it is.
    return type == "fp16" ? roundedToHalf(std::move(values)) : values;
}

} // namespace

// The weight initializers read type_, since the parameter has been moved from; type_ must
// therefore be declared before weight_ and bias_. The seed offset gives the bias noise a seed
// other than the weights'.
Dense::Dense(int outputs, int inputs, std::uint64_t seed, double range, std::string type)
    : outputs_(outputs), inputs_(inputs), type_(std::move(type)),
      weight_(
          storedAs(type_, noise(static_cast<std::size_t>(outputs) * static_cast<std::size_t>(inputs), range, seed))),
      bias_(storedAs(type_, noise(static_cast<std::size_t>(outputs), 0.5 * range, seed + 0x5EED))) {}

std::string Dense::write(MilWriter& mil, const std::string& x, const Dims& dims) const {
    const auto weight = mil.constant(type_, {outputs_, inputs_}, weight_);
    const auto bias = mil.constant(type_, {outputs_}, bias_);
    return mil.op("linear", {{"x", x}, {"weight", weight}, {"bias", bias}}, type_, dims);
}

// Each row of x is one input vector; row o of the weights, dotted with it, plus bias o gives
// output o.
Matrix Dense::apply(const Matrix& x) const {
    const auto rows = rowsOf(x, inputs_);
    const auto in = static_cast<std::size_t>(inputs_);
    const auto out = static_cast<std::size_t>(outputs_);
    Matrix y(rows * out);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t o = 0; o < out; ++o) {
            double sum = static_cast<float>(bias_[o]);
            for (std::size_t i = 0; i < in; ++i)
                sum += static_cast<float>(weight_[o * in + i]) * x[r * in + i];
            y[r * out + o] = sum;
        }
    }
    return y;
}

// Only beta is rounded in the initializer list; gamma still has to be shifted.
LayerNorm::LayerNorm(int width, std::uint64_t seed, std::string type)
    : type_(std::move(type)), gamma_(noise(static_cast<std::size_t>(width), 0.25, seed)),
      beta_(storedAs(type_, noise(static_cast<std::size_t>(width), 0.25, seed + 0x5EED))) {
    // The shift to around 1 comes before the rounding, because adding 1 to an already rounded half
    // could give a value that a half cannot hold.
    for (auto& g : gamma_)
        g += 1;
    gamma_ = storedAs(type_, std::move(gamma_));
}

std::string LayerNorm::write(MilWriter& mil, const std::string& x, const Dims& dims) const {
    const auto width = static_cast<std::int64_t>(gamma_.size());
    return mil.op("layer_norm",
                  {{"x", x},
                   {"axes", mil.integers({-1})},
                   {"gamma", mil.constant(type_, {width}, gamma_)},
                   {"beta", mil.constant(type_, {width}, beta_)},
                   {"epsilon", mil.real(layerNormEpsilon, type_)}},
                  type_, dims);
}

Matrix LayerNorm::apply(const Matrix& x) const {
    const auto width = gamma_.size();
    const auto rows = rowsOf(x, static_cast<int>(width));
    Matrix y(x.size());
    for (std::size_t r = 0; r < rows; ++r) {
        // A row {1, 3} has mean 2 and variance 1, so it becomes about {−1, 1} before gamma and
        // beta. The epsilon keeps the scale finite for a constant row.
        double mean = 0, variance = 0;
        for (std::size_t i = 0; i < width; ++i)
            mean += x[r * width + i];
        mean /= static_cast<double>(width);
        for (std::size_t i = 0; i < width; ++i)
            variance += (x[r * width + i] - mean) * (x[r * width + i] - mean);
        variance /= static_cast<double>(width);
        const auto scale = 1 / std::sqrt(variance + layerNormEpsilon);
        for (std::size_t i = 0; i < width; ++i)
            y[r * width + i] =
                (x[r * width + i] - mean) * scale * static_cast<float>(gamma_[i]) + static_cast<float>(beta_[i]);
    }
    return y;
}

// Only queries and keys are projected to the attention width. The input itself serves as the
// values, so the result has the model width and can be added to the input directly.
SelfAttention::SelfAttention(int modelWidth, int width, std::uint64_t seed, double range)
    : modelWidth_(modelWidth), width_(width), query_(width, modelWidth, seed, range),
      key_(width, modelWidth, seed + 1, range), norm_(modelWidth, seed + 2) {}

std::string SelfAttention::write(MilWriter& mil, const std::string& x, const std::string& mask,
                                 const Dims& dims) const {
    auto projected = dims;
    projected.back() = width_;
    MilWriter::Arguments arguments{
        {"query", query_.write(mil, x, projected)}, {"key", key_.write(mil, x, projected)}, {"value", x}};
    // An empty name means no mask, and the argument is then left out altogether.
    if (!mask.empty()) arguments.emplace_back("attn_mask", mask);
    const auto attended = mil.op("scaled_dot_product_attention", arguments, "fp32", dims);
    return norm_.write(mil, mil.op("add", {{"x", x}, {"y", attended}}, "fp32", dims), dims);
}

// Follows write() without a mask: attention, residual, then the norm over the sum.
Matrix SelfAttention::apply(const Matrix& x) const {
    return norm_.apply(added(x, attention(query_.apply(x), key_.apply(x), x, width_, {}, modelWidth_)));
}

// The mask is added to the scores, one value per key, and applies to each query alike. A
// valueWidth of 0 or less means the values are as wide as the keys. With no keys the output stays
// zero, as the loops over keys do not run.
Matrix attention(const Matrix& q, const Matrix& k, const Matrix& v, int width, const std::vector<double>& mask,
                 int valueWidth) {
    const auto queries = rowsOf(q, width);
    const auto keys = rowsOf(k, width);
    const auto vw = static_cast<std::size_t>(valueWidth > 0 ? valueWidth : width);
    if (rowsOf(v, static_cast<int>(vw)) != keys || (!mask.empty() && mask.size() != keys))
        throw std::invalid_argument("attention over keys and values of different counts");
    const auto w = static_cast<std::size_t>(width);
    const double scale = 1 / std::sqrt(static_cast<double>(width));
    Matrix out(queries * vw, 0.0);
    std::vector<double> scores(keys);
    for (std::size_t l = 0; l < queries; ++l) {
        // The largest score is subtracted before exp() so that the top term is 1 and nothing
        // overflows. A key masked with −1e4 beside an unmasked one with an ordinary score
        // underflows to a weight of 0. If every key carries that same mask value it cancels, and
        // the weights are as if there were no mask.
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t s = 0; s < keys; ++s) {
            double dot = 0;
            for (std::size_t i = 0; i < w; ++i)
                dot += q[l * w + i] * k[s * w + i];
            scores[s] = dot * scale + (mask.empty() ? 0.0 : mask[s]);
            top = std::max(top, scores[s]);
        }
        double total = 0;
        for (auto& s : scores) {
            s = std::exp(s - top);
            total += s;
        }
        for (std::size_t s = 0; s < keys; ++s) {
            for (std::size_t i = 0; i < vw; ++i)
                out[l * vw + i] += scores[s] / total * v[s * vw + i];
        }
    }
    return out;
}

// Maps valid = 1 to 0 and valid = 0 to −1e4, ready to be added to attention scores; validityMask()
// gives the same values for the loops.
std::string writeValidityMask(MilWriter& mil, const std::string& valid, const Dims& dims) {
    const auto shifted = mil.op("sub", {{"x", valid}, {"y", mil.real(1)}}, "fp32", dims);
    return mil.op("mul", {{"x", shifted}, {"y", mil.real(1e4)}}, "fp32", dims);
}

// Compares the indices 0, 1, … with the count: a size of 5 and a count of 3 give 1, 1, 1, 0, 0.
// `size` only declares the shape, so the value of `end` has to match it.
std::string writeValidPositions(MilWriter& mil, const std::string& end, const std::string& count, std::int64_t size) {
    const auto index =
        mil.op("range_1d", {{"end", end}, {"start", mil.integer(0)}, {"step", mil.integer(1)}}, "int32", {size});
    return mil.op("cast",
                  {{"x", mil.op("less", {{"x", index}, {"y", count}}, "bool", {size})}, {"dtype", mil.text("fp32")}},
                  "fp32", {size});
}

std::vector<double> validityMask(const std::vector<double>& valid) {
    std::vector<double> mask(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i)
        mask[i] = (valid[i] - 1) * 1e4;
    return mask;
}

// `a` is taken by value and serves as the result, so the caller's matrix is left alone.
Matrix added(Matrix a, const Matrix& b) {
    if (a.size() != b.size()) throw std::invalid_argument("adding matrices of different sizes");
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] += b[i];
    return a;
}

// The reshape needs exactly rows × group frames in x, so shorter input has to be padded
// beforehand.
std::string writeFrameMeans(MilWriter& mil, const std::string& x, std::int64_t rows, std::int64_t group,
                            std::int64_t width) {
    const auto grouped = mil.op("reshape", {{"x", x}, {"shape", mil.integers({1, rows, group, width})}}, "fp32",
                                {1, rows, group, width});
    return mil.op("reduce_mean", {{"x", grouped}, {"axes", mil.integers({2})}}, "fp32", {1, rows, width});
}

// Divides by the full group even when frames run out, so missing frames count as zeros: 5 frames
// of ones in groups of 3 give rows of 1 and 2/3. Frames past rows × group are ignored.
Matrix frameMeans(const std::vector<float>& frames, std::int64_t count, std::int64_t rows, std::int64_t group,
                  std::int64_t width) {
    Matrix means(static_cast<std::size_t>(rows * width), 0.0);
    for (std::int64_t f = 0; f < std::min(count, rows * group); ++f) {
        for (std::int64_t b = 0; b < width; ++b)
            means[static_cast<std::size_t>((f / group) * width + b)] +=
                frames[static_cast<std::size_t>(f * width + b)] / static_cast<double>(group);
    }
    return means;
}

Matrix roundedToHalf(Matrix values) {
    for (auto& v : values)
        v = platform::accelerate::halfToFloat(platform::accelerate::doubleToHalf(v));
    return values;
}

double geluTanh(double x) {
    constexpr double root = 0.7978845608028654; // √(2/π)
    return 0.5 * x * (1 + std::tanh(root * (x + 0.044715 * x * x * x)));
}

// For a very negative x the exponential overflows to infinity and the quotient is 0, so no special
// case is needed.
double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

// Finds each row's best column and the smallest lead over a runner-up across the rows: {1, 5, 3}
// gives index 1 and a lead of 2. A small margin warns that rounding could flip a decision. With no
// rows, or a width of 1, the margin is infinite.
Decisions argmaxRows(const Matrix& scores, int width) {
    const auto rows = rowsOf(scores, width);
    const auto w = static_cast<std::size_t>(width);
    Decisions decisions{{}, std::numeric_limits<double>::infinity()};
    for (std::size_t r = 0; r < rows; ++r) {
        std::size_t best = 0;
        // The strict comparison makes the first of equal scores win; the margin of such a row is
        // 0.
        for (std::size_t i = 1; i < w; ++i) {
            if (scores[r * w + i] > scores[r * w + best]) best = i;
        }
        double runnerUp = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < w; ++i) {
            if (i != best) runnerUp = std::max(runnerUp, scores[r * w + i]);
        }
        decisions.indices.push_back(static_cast<int>(best));
        decisions.smallestMargin = std::min(decisions.smallestMargin, scores[r * w + best] - runnerUp);
    }
    return decisions;
}

} // namespace testsupport::mil
