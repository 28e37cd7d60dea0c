#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// Assigns embeddings to clusters so that the embeddings of one segmentation chunk, which belong to
// different local speakers, never share a cluster: per chunk, the assignment of maximum summed
// score. Pure functions.
struct ConstrainedClusterAssignment {
    // The value of an embedding left without a cluster.
    static constexpr std::int64_t unassigned = -2;

    // scores[embedding][cluster] (higher is better) and the chunk of every embedding; one cluster
    // per embedding, or unassigned. Throws std::invalid_argument when the chunk list and the score
    // rows differ in count, or the rows in length.
    static std::vector<std::int64_t> assign(const std::vector<std::vector<double>>& scores,
                                            const std::vector<std::int64_t>& chunkIndices);
};

} // namespace norvox
