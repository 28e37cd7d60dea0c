#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace norvox {

// The result of variational-Bayes clustering: responsibilities, mixture weights, the hard cluster
// of every embedding and the ELBO history, plus whether a speaker-count bound re-clustered it. A
// plain value; safe to share between threads once made.
struct VBxOutput {
    // A mixture weight at or below this counts as an inactive cluster.
    static constexpr double activeClusterEpsilon = 1e-7;

    std::vector<std::vector<double>> gamma;              // one row per embedding, one column per cluster
    std::vector<double> pi;                              // mixture weight per cluster
    std::vector<std::vector<std::int64_t>> hardClusters; // one row: the cluster of every embedding
    std::vector<std::vector<double>> centroids;          // k-means centroids after an adjustment, else empty
    std::int64_t numClusters = 0;                        // clusters the result was computed with
    std::vector<double> elbos;                           // evidence lower bound per iteration run
    bool wasAdjusted = false;                            // whether a speaker-count bound re-clustered
    std::optional<std::int64_t> originalClusterCount;    // the out-of-bounds count that did

    // numClusters without weights, else the weights above activeClusterEpsilon (NaN counts not).
    std::int64_t activeClusterCount() const;
    // The number of distinct columns holding the first maximum of a non-empty gamma row, or
    // activeClusterCount() when no row has a value.
    std::int64_t assignedClusterCount() const;
};

} // namespace norvox
