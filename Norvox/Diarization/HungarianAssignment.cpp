/*
 * Pairs rows with columns so that the total score is highest, to the precision of the integer
 * costs. maxScoreAssignment turns scores into non-negative costs and pads them to a square; solve
 * then adds one row at a time, moving earlier rows along the cheapest alternating path. Integer
 * costs make ties exact, so the order in which columns are scanned decides between equal
 * solutions.
 */
#include "Norvox/Diarization/HungarianAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace norvox {
namespace {

// Must stay above every reduced cost, or no column would be picked and j1 would stay 0.
constexpr std::int64_t infiniteCost = 2305843009213693951; // 2^61 - 1

} // namespace

std::vector<std::int64_t> HungarianAssignment::solve(const std::vector<std::int64_t>& costSquare, std::int64_t n) {
    if (n < 0 || static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n) != costSquare.size())
        throw std::invalid_argument("the cost matrix must hold n * n values");
    const auto size = static_cast<std::size_t>(n);
    const auto cost = [&](std::size_t row, std::size_t column) { return costSquare[(row - 1) * size + column - 1]; };
    // Rows and columns count from 1; slot 0 is the method's free start.
    std::vector<std::int64_t> u(size + 1, 0), v(size + 1, 0);
    // p[j] is the row matched to column j, 0 for none; way[j] is the column before j on the path
    // being built.
    std::vector<std::size_t> p(size + 1, 0), way(size + 1, 0);
    for (std::size_t i = 1; i <= size; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::vector<std::int64_t> minv(size + 1, infiniteCost);
        std::vector<bool> used(size + 1, false);
        // Extends the path from row i by the column of least slack until it reaches an unmatched
        // column.
        do {
            used[j0] = true;
            const std::size_t i0 = p[j0];
            std::int64_t delta = infiniteCost;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= size; ++j) {
                if (used[j]) continue;
                const std::int64_t cur = cost(i0, j) - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) { // the first column with the smallest value wins
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting by delta keeps matched pairs at reduced cost 0 and the others non-negative,
            // and brings column j1 to 0.
            for (std::size_t j = 0; j <= size; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks the path back, giving each column the row of its predecessor; slot 0 supplies the
        // new row i.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::int64_t> assignment(size, -1);
    for (std::size_t j = 1; j <= size; ++j) {
        if (p[j] != 0) assignment[p[j] - 1] = static_cast<std::int64_t>(j - 1);
    }
    return assignment;
}

std::vector<std::int64_t> HungarianAssignment::maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
    const std::size_t rows = scores.size();
    if (rows == 0) return {};
    const std::size_t columns = scores.front().size();
    for (const auto& row : scores) {
        if (row.size() != columns) throw std::invalid_argument("every score row must be as long as the first");
    }
    if (columns == 0) return std::vector<std::int64_t>(rows, -1);

    double hi = -std::numeric_limits<double>::infinity();
    double lo = std::numeric_limits<double>::infinity();
    for (const auto& row : scores) {
        for (double value : row) {
            if (!std::isfinite(value)) continue;
            hi = std::max(hi, value);
            lo = std::min(lo, value);
        }
    }
    const bool anyFinite = std::isfinite(hi);
    if (!anyFinite) hi = 0;
    // Non-finite scores rank one below the worst finite one: beside 0.9 and 0.4 they count as -0.6
    // and cost 1500000, against 0 and 500000.
    const double fill = anyFinite ? lo - 1 : -1;

    const std::size_t m = std::max(rows, columns);
    // Padding cells cost 0. Each full assignment uses equally many of them, so they do not sway
    // the choice among real pairs.
    std::vector<std::int64_t> costs(m * m, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            const double value = std::isfinite(scores[r][c]) ? scores[r][c] : fill;
            // Wide score spreads would overflow the integer costs: they stop at largestCost.
            const double scaled = std::round((hi - value) * 1e6);
            costs[r * m + c] = std::isfinite(scaled) && scaled < static_cast<double>(largestCost)
                                   ? static_cast<std::int64_t>(scaled)
                                   : largestCost;
        }
    }
    auto assignment = solve(costs, static_cast<std::int64_t>(m));
    // Drops the padding rows; a row left with a padding column got none, so 3 rows and 1 column
    // give two rows -1.
    assignment.resize(rows);
    for (auto& column : assignment) {
        if (column >= static_cast<std::int64_t>(columns)) column = -1;
    }
    return assignment;
}

} // namespace norvox
