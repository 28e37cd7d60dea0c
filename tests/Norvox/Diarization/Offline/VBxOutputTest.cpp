/*
 * Checks the two cluster counts of VBxOutput, one taken from the weights in pi and one from the
 * row maxima in gamma, and what they return when there is nothing to count.
 */
#include "Norvox/Diarization/Offline/VBxOutput.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace norvox {
namespace {

constexpr double quietNaN = std::numeric_limits<double>::quiet_NaN();

TEST(VBxOutputTest, ActiveClustersAreTheWeightsAboveEpsilon) {
    // The comparison is strict, so a weight equal to epsilon is not active, and NaN fails it as
    // well. An empty pi falls back to numClusters, 3.
    const struct {
        std::vector<double> pi;
        std::int64_t expected;
    } cases[] = {
        {{0.5, 0.5, 1e-8}, 2},
        {{}, 3},
        {{0.6, quietNaN, 0.4}, 2},
        {{VBxOutput::activeClusterEpsilon, 1.0}, 1},
    };
    for (const auto& c : cases) {
        VBxOutput output;
        output.pi = c.pi;
        output.numClusters = 3;
        EXPECT_EQ(output.activeClusterCount(), c.expected);
    }
}

TEST(VBxOutputTest, AssignedClustersAreTheDistinctFirstMaxima) {
    VBxOutput output;
    output.numClusters = 4;
    output.pi = {0.25, 0.25, 0.25, 0.25};
    // Ties keep the first column; a short row and an empty row are judged on what they hold.
    output.gamma = {{0.5, 0.5, 0.0, 0.0}, {0.1, 0.2, 0.7, 0.0}, {0.9}, {}, {0.3, 0.3, 0.3, 0.1}};
    EXPECT_EQ(output.assignedClusterCount(), 2);
    output.gamma = {{}, {}};
    EXPECT_EQ(output.assignedClusterCount(), 4);
    output.gamma.clear();
    EXPECT_EQ(output.assignedClusterCount(), 4);
}

} // namespace
} // namespace norvox
