#pragma once

#include <span>
#include <vector>

namespace norvox {

// Continuous integrate-and-fire: per-frame weights summed frame by frame into one acoustic
// embedding each time the running weight reaches 1.0. Pure functions.
struct ParaformerCif {
    ParaformerCif() = delete;

    struct Result {
        std::vector<std::vector<float>> embeds; // one per fire, of the first row's width (512 without rows)
        std::vector<int> fireFrames;            // the frame each fired at (the row count for the tail)
    };

    // `alphas` holds at least one weight per row (later ones are ignored); every row at least
    // the first row's width. A silent tail frame of weight 0.45 follows the last row.
    static Result integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                                 std::span<const float> alphas);
};

} // namespace norvox
