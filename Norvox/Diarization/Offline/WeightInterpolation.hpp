#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace norvox {

// Resamples a per-frame weight sequence to another frame count by linear interpolation with
// aligned sample centres (positions beyond either end take the edge value). Stateless.
struct WeightInterpolation {
    // The resampling plan of one pair of lengths; one plan serves any number of inputs.
    struct InterpolationCoefficients {
        std::vector<std::int64_t> leftIndices;
        std::vector<std::int64_t> rightIndices;
        std::vector<float> leftWeights;
        std::vector<float> rightWeights; // leftWeights[i] + rightWeights[i] = 1
        std::int64_t maxSourceIndex = 0;
        std::int64_t outputLength = 0;

        // Both lengths at least 1 (std::invalid_argument otherwise).
        InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);
        // outputLength values; an empty input gives none, and an input of maxSourceIndex values
        // or fewer is std::invalid_argument.
        std::vector<float> interpolate(std::span<const float> input) const;
    };
};

} // namespace norvox
