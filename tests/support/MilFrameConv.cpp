/*
 * Applies a strided convolution whose windows do not overlap, then the tanh form of GELU, both as
 * MIL statements in write() and as loops in apply(). The weights and biases are drawn once in the
 * constructor from neighbouring seeds and shared by both. The input is padded at its end to fill
 * the last windows. write() takes channels before frames, while apply() takes and returns one row
 * per frame.
 */
#include "tests/support/MilFrameConv.hpp"

#include <stdexcept>

namespace testsupport::mil {

FrameConv::FrameConv(int outputs, int inputs, std::int64_t kernel, std::int64_t frames, std::uint64_t seed,
                     double range)
    : outputs_(outputs), inputs_(inputs), kernel_(kernel), frames_(frames),
      weight_(
          noise(static_cast<std::size_t>(outputs) * static_cast<std::size_t>(inputs) * static_cast<std::size_t>(kernel),
                range, seed)),
      bias_(noise(static_cast<std::size_t>(outputs), 0.5, seed + 1)) {}

// The padding goes at the end only, so inputFrames must not exceed frames × kernel. With a kernel
// of 4, 10 frames and 38 input frames it adds 2, and the stride of 4 then yields exactly 10
// outputs.
std::string FrameConv::write(MilWriter& mil, const std::string& x, std::int64_t inputFrames) const {
    const Dims dims{1, outputs_, frames_};
    const auto conv = mil.op("conv",
                             {{"x", x},
                              {"weight", mil.constant("fp32", {outputs_, inputs_, kernel_}, weight_)},
                              {"bias", mil.constant("fp32", {outputs_}, bias_)},
                              {"strides", mil.integers({kernel_})},
                              {"pad_type", mil.text("custom")},
                              {"pad", mil.integers({0, frames_ * kernel_ - inputFrames})},
                              {"dilations", mil.integers({1})},
                              {"groups", mil.integer(1)}},
                             "fp32", dims);
    return mil.op("gelu", {{"x", conv}, {"mode", mil.text("TANH_APPROXIMATION")}}, "fp32", dims);
}

Matrix FrameConv::apply(const Matrix& x) const {
    const auto in = static_cast<std::size_t>(inputs_);
    if (x.size() % in != 0) throw std::invalid_argument("conv input rows of the wrong width");
    const auto inputFrames = static_cast<std::int64_t>(x.size() / in);
    const auto k = static_cast<std::size_t>(kernel_);
    Matrix y(static_cast<std::size_t>(frames_) * static_cast<std::size_t>(outputs_));
    for (std::int64_t t = 0; t < frames_; ++t) {
        for (std::size_t o = 0; o < static_cast<std::size_t>(outputs_); ++o) {
            // The weights are kept in double but written as fp32, so the casts give the loop the
            // values the program holds.
            double sum = static_cast<float>(bias_[o]);
            for (std::size_t c = 0; c < in; ++c) {
                // Stopping at the last input frame has the effect of the zero padding: the missing
                // frames would add nothing to the sum.
                for (std::int64_t j = 0; j < kernel_ && t * kernel_ + j < inputFrames; ++j)
                    sum += static_cast<float>(weight_[(o * in + c) * k + static_cast<std::size_t>(j)]) *
                           x[static_cast<std::size_t>(t * kernel_ + j) * in + c];
            }
            y[static_cast<std::size_t>(t) * static_cast<std::size_t>(outputs_) + o] = geluTanh(sum);
        }
    }
    return y;
}

} // namespace testsupport::mil
