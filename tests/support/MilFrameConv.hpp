#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport::mil {

// The subsampling layer of the recognizers' test encoders, as MIL and in plain loops: a conv over
// `kernel` feature frames every `kernel` frames (the input padded with zeros at the end to
// `frames` × kernel), from `inputs` channels to `outputs`, then GELU in its tanh approximation.
// Weights from noise of `range`, biases of 0.5.
class FrameConv {
public:
    FrameConv(int outputs, int inputs, std::int64_t kernel, std::int64_t frames, std::uint64_t seed, double range);

    // The statements on x fp32 [1, inputs, inputFrames] (band-major); gives [1, outputs, frames].
    std::string write(MilWriter& mil, const std::string& x, std::int64_t inputFrames) const;
    // Input frames × inputs (frame-major) to frames × outputs.
    Matrix apply(const Matrix& x) const;

private:
    int outputs_, inputs_;
    std::int64_t kernel_, frames_;
    std::vector<double> weight_, bias_; // [outputs, inputs, kernel], [outputs]
};

} // namespace testsupport::mil
