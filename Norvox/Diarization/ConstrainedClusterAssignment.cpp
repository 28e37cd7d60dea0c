/*
 * Groups the score rows by chunk, solves one assignment problem per group and writes the columns
 * back to the rows' original positions. Chunks are solved independently, so a cluster may recur
 * across chunks but not within one.
 */
#include "Norvox/Diarization/ConstrainedClusterAssignment.hpp"

#include "Norvox/Diarization/HungarianAssignment.hpp"

#include <map>
#include <stdexcept>

namespace norvox {

std::vector<std::int64_t> ConstrainedClusterAssignment::assign(const std::vector<std::vector<double>>& scores,
                                                               const std::vector<std::int64_t>& chunkIndices) {
    if (chunkIndices.size() != scores.size()) throw std::invalid_argument("every score row needs a chunk index");
    for (const auto& row : scores) {
        if (row.size() != scores.front().size())
            throw std::invalid_argument("every score row must be as long as the first");
    }
    // Chunk indices {7, 3, 7} give 3 -> {1} and 7 -> {0, 2}; they need be neither sorted nor
    // contiguous.
    std::map<std::int64_t, std::vector<std::size_t>> chunks;
    for (std::size_t position = 0; position < chunkIndices.size(); ++position)
        chunks[chunkIndices[position]].push_back(position);

    std::vector<std::int64_t> result(scores.size(), unassigned);
    for (const auto& [chunk, positions] : chunks) {
        std::vector<std::vector<double>> rows;
        rows.reserve(positions.size());
        for (std::size_t position : positions)
            rows.push_back(scores[position]);
        const auto columns = HungarianAssignment::maxScoreAssignment(rows);
        // Row k of the submatrix is embedding positions[k]; any negative column becomes the
        // unassigned value.
        for (std::size_t k = 0; k < positions.size(); ++k)
            result[positions[k]] = columns[k] < 0 ? unassigned : columns[k];
    }
    return result;
}

} // namespace norvox
