#pragma once

#include "tests/support/MilBundle.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport::mil {

// A conformer block as speech encoders stack them, as an ML Program with weights of its own:
// half a feed-forward module, multi-head self-attention, the convolution module (pointwise
// conv, GLU, depthwise conv, batch norm, SiLU, pointwise conv), a second half feed-forward
// module and a final layer norm, each with its residual. Input "x" [1, frames, width], output
// "y" of the same shape. reference() computes the same block in plain double loops.
class ConformerBlock {
public:
    struct Dimensions {
        int frames = 12; // time steps
        int width = 16;  // model width
        int heads = 4;   // attention heads (width divisible by heads)
        int kernel = 5;  // depthwise convolution taps (odd)
    };

    explicit ConformerBlock(Dimensions dimensions);

    const Dimensions& dimensions() const { return dimensions_; }
    // Writes folder/<name>.mlmodelc computing in `elementType` ("fp32" or "fp16").
    std::filesystem::path write(const std::filesystem::path& folder, const std::string& name,
                                const std::string& elementType) const;
    // The block on x (frames × width, row-major), with the weights rounded to `elementType`.
    std::vector<double> reference(const std::vector<double>& x, const std::string& elementType) const;
    // Every matrix product of one run of a block of these dimensions as (m, n, k), for comparing
    // with the BLAS on its own.
    static std::vector<std::array<int, 3>> products(const Dimensions& dimensions);

private:
    struct Linear {
        int outputs = 0, inputs = 0;
        std::vector<double> weight, bias;
    };
    struct Norm {
        std::vector<double> gamma, beta;
    };

    Linear linear(int outputs, int inputs, double phase) const;
    Norm norm(double phase) const;

    Dimensions dimensions_;
    Norm ff1Norm_, attentionNorm_, convNorm_, ff2Norm_, finalNorm_;
    Linear ff1In_, ff1Out_, query_, key_, value_, projection_, pointwise1_, pointwise2_, ff2In_, ff2Out_;
    Linear depthwise_; // outputs = width, inputs = kernel
    std::vector<double> bnMean_, bnVariance_, bnGamma_, bnBeta_;
};

} // namespace testsupport::mil
