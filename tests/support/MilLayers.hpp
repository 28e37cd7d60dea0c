#pragma once

#include "tests/support/MilBundle.hpp"

#include <cstdint>
#include <string>
#include <vector>

// Layers of the engines' ML Program test networks, each written as MIL operations and computed
// again in plain double loops, so a test can compare an engine's result with the network's own
// meaning layer by layer. Weights come from `noise`: of unit scale and full rank, so a wrong
// layout, scale or activation changes the result. Values are row-major matrices of rows × width.
namespace testsupport::mil {

using Dims = std::vector<std::int64_t>;
using Matrix = std::vector<double>;

// y = W x + b over the last dimension (MIL `linear`), W of outputs × inputs, computing in
// `type` ("fp32" or "fp16": weights and result in half precision).
class Dense {
public:
    Dense(int outputs, int inputs, std::uint64_t seed, double range = 1.0, std::string type = "fp32");

    // The linear statement on x; `dims` is the result's shape.
    std::string write(MilWriter& mil, const std::string& x, const Dims& dims) const;
    // x of rows × inputs to rows × outputs.
    Matrix apply(const Matrix& x) const;

    int outputs() const { return outputs_; }
    int inputs() const { return inputs_; }

private:
    int outputs_, inputs_;
    std::string type_;
    std::vector<double> weight_, bias_;
};

// Normalisation of every row to zero mean and unit biased variance, then γ·x + β (MIL
// `layer_norm` over the last axis, ε = 1e-5), γ near 1 and β near 0, computing in `type`.
class LayerNorm {
public:
    LayerNorm(int width, std::uint64_t seed, std::string type = "fp32");

    std::string write(MilWriter& mil, const std::string& x, const Dims& dims) const;
    Matrix apply(const Matrix& x) const;

private:
    std::string type_;
    std::vector<double> gamma_, beta_;
};

// LN(x + softmax(q·kᵀ/√width + mask)·x) over the rows of x: self-attention with queries and keys
// projected to `width` values (Dense of `range`), the values the rows themselves, and a residual
// layer norm.
class SelfAttention {
public:
    SelfAttention(int modelWidth, int width, std::uint64_t seed, double range);

    // The statements on x of shape `dims` (the last dimension modelWidth); `mask` [1, 1, rows]
    // additive, or empty.
    std::string write(MilWriter& mil, const std::string& x, const std::string& mask, const Dims& dims) const;
    // x of rows × modelWidth, every row attended to.
    Matrix apply(const Matrix& x) const;

private:
    int modelWidth_, width_;
    Dense query_, key_;
    LayerNorm norm_;
};

// softmax(q·kᵀ/√width + mask)·v for queries q (rows × width) over keys k (keys × width) and
// values v (keys × valueWidth, 0: width), `mask` one additive value per key (empty: none).
Matrix attention(const Matrix& q, const Matrix& k, const Matrix& v, int width, const std::vector<double>& mask = {},
                 int valueWidth = 0);

// The additive attention mask of a 0/1 validity mask as the networks form it: (valid − 1) · 10⁴.
std::string writeValidityMask(MilWriter& mil, const std::string& valid, const Dims& dims);
std::vector<double> validityMask(const std::vector<double>& valid);
// 1.0 for the positions below `count` (int32 [1]) of the `end` (an int32 scalar) positions 0, 1,
// …, else 0.0: fp32 [size] (size -1: flexible).
std::string writeValidPositions(MilWriter& mil, const std::string& end, const std::string& count, std::int64_t size);

// a + b, element by element.
Matrix added(Matrix a, const Matrix& b);

// The mean of each `group` consecutive rows of `width` values (an encoder frame of mel frames):
// as MIL on x [1, rows × group, width], giving [1, rows, width]; in loops over the first `count`
// rows of a frame-major list (the rows after them count as zeros).
std::string writeFrameMeans(MilWriter& mil, const std::string& x, std::int64_t rows, std::int64_t group,
                            std::int64_t width);
Matrix frameMeans(const std::vector<float>& frames, std::int64_t count, std::int64_t rows, std::int64_t group,
                  std::int64_t width);

// Every value rounded to half precision, as an fp16 result holds it.
Matrix roundedToHalf(Matrix values);

// GELU in its tanh approximation (MIL `gelu`, mode "TANH_APPROXIMATION").
double geluTanh(double x);
// The logistic function (MIL `sigmoid`).
double sigmoid(double x);

// The index of the first largest value of each row, and the gap to the runner-up (the smallest
// such gap over all rows), so a test can see that fp16 noise cannot change a decision.
struct Decisions {
    std::vector<int> indices;
    double smallestMargin = 0;
};
Decisions argmaxRows(const Matrix& scores, int width);

} // namespace testsupport::mil
