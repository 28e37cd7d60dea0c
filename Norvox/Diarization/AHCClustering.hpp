#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include <cstdint>
#include <vector>

namespace norvox {

// Agglomerative clustering of speaker embeddings with centroid linkage on length-normalised rows,
// cut at a Euclidean distance threshold; the warm start of the whole-file clustering. Holds only
// its logger, so calls are independent and safe from any thread.
struct AHCClustering {
    AppLogger logger{"OfflineAHC"};

    // One cluster id per row, dense from 0 in order of first appearance (row 0 is cluster 0).
    // The threshold is clamped to [0, 2], the range of distances between unit vectors; NaN
    // disables merging. A linkage failure (NaN or infinite values) or rows of another length than
    // the first give every row its own cluster, with an error log.
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                      double threshold) const;
};

} // namespace norvox
