#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// The optimal one-to-one assignment of rows to columns by the Hungarian method with potentials on
// an integer cost matrix. Its tie-breaks are part of the result (the diarization error rate's
// speaker mapping and the offline cluster assignment depend on them). Pure functions.
struct HungarianAssignment {
    // Costs at most this: sums of n of them stay far below the method's infinity.
    static constexpr std::int64_t largestCost = std::int64_t{1} << 40;

    // For each row of the row-major n x n matrix the column of a minimum-total-cost assignment.
    // Costs from 0 to largestCost keep every potential exact. Throws std::invalid_argument when the matrix does not
    // hold n * n costs.
    static std::vector<std::int64_t> solve(const std::vector<std::int64_t>& costSquare, std::int64_t n);
    // For each score row (higher is better) its column, or -1 when it got none. Non-finite scores
    // are worse than every finite one; scores closer than a millionth tie. Throws
    // std::invalid_argument when the rows differ in length.
    static std::vector<std::int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores);
};

} // namespace norvox
