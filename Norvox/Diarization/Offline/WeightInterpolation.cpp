/*
 * Resamples a sequence by linear interpolation in two steps: the constructor works out two source
 * indices and their weights for each output position, and interpolate applies that plan to an
 * input. The plan depends on the two lengths alone, so it can be reused.
 */
#include "Norvox/Diarization/Offline/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norvox {

WeightInterpolation::InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength,
                                                                          std::int64_t outputLength)
    : outputLength(outputLength) {
    if (inputLength < 1 || outputLength < 1) throw std::invalid_argument("interpolation lengths must be at least 1");
    const auto n = static_cast<std::size_t>(outputLength);
    leftIndices.resize(n);
    rightIndices.resize(n);
    leftWeights.resize(n);
    rightWeights.resize(n);
    const float scale = static_cast<float>(outputLength) / static_cast<float>(inputLength);
    const float last = static_cast<float>(inputLength - 1);
    for (std::size_t i = 0; i < n; ++i) {
        // The half-sample offsets align the centres: 2 inputs and 4 outputs give scale 2 and
        // positions -0.25, 0.25, 0.75 and 1.25, which the clamps turn into 0, 0.25, 0.75 and 1.
        float pos = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        pos = std::min(pos, last);
        pos = std::max(pos, 0.0f);
        const auto left = static_cast<std::int64_t>(std::floor(pos));
        const float frac = pos - static_cast<float>(left);
        leftIndices[i] = left;
        // At the last sample there is no right neighbour; frac is 0 there, so repeating the index
        // leaves the value unchanged.
        rightIndices[i] = std::min(left + 1, inputLength - 1);
        leftWeights[i] = 1.0f - frac;
        rightWeights[i] = frac;
        maxSourceIndex = std::max(maxSourceIndex, rightIndices[i]);
    }
}

std::vector<float> WeightInterpolation::InterpolationCoefficients::interpolate(std::span<const float> input) const {
    if (input.empty()) return {};
    if (static_cast<std::int64_t>(input.size()) <= maxSourceIndex) {
        throw std::invalid_argument("interpolation input holds " + std::to_string(input.size()) +
                                    " values, the plan reads index " + std::to_string(maxSourceIndex));
    }
    std::vector<float> output(static_cast<std::size_t>(outputLength));
    for (std::size_t i = 0; i < output.size(); ++i) {
        output[i] = input[static_cast<std::size_t>(leftIndices[i])] * leftWeights[i] +
                    input[static_cast<std::size_t>(rightIndices[i])] * rightWeights[i];
    }
    return output;
}

} // namespace norvox
