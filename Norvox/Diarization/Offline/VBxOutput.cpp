/*
 * Counts the clusters of a result either by mixture weight or by the gamma columns that win a row,
 * each falling back when its data is absent.
 */
#include "Norvox/Diarization/Offline/VBxOutput.hpp"

#include <algorithm>
#include <set>

namespace norvox {

std::int64_t VBxOutput::activeClusterCount() const {
    if (pi.empty()) return numClusters;
    return std::count_if(pi.begin(), pi.end(), [](double weight) { return weight > activeClusterEpsilon; });
}

std::int64_t VBxOutput::assignedClusterCount() const {
    std::set<std::size_t> columns;
    for (const auto& row : gamma) {
        if (row.empty()) continue;
        std::size_t best = 0;
        // The strict comparison keeps the lowest column on a tie.
        for (std::size_t s = 1; s < row.size(); ++s)
            if (row[s] > row[best]) best = s;
        columns.insert(best);
    }
    return columns.empty() ? activeClusterCount() : static_cast<std::int64_t>(columns.size());
}

} // namespace norvox
