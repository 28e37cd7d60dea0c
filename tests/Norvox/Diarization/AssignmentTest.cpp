/*
 * Tests two ways of matching score rows to columns for the largest total. `maxScoreAssignment` is
 * checked on a table of edge cases and then on small random matrices, where an exhaustive search
 * gives the best total. `ConstrainedClusterAssignment::assign` applies the one-to-one rule only
 * among rows with the same chunk number. The two mark a row without a column differently, with -1
 * and -2.
 */
#include "Norvox/Diarization/ConstrainedClusterAssignment.hpp"
#include "Norvox/Diarization/HungarianAssignment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

namespace norvox {

using Scores = std::vector<std::vector<double>>;

namespace {

const double doubleNaN = std::numeric_limits<double>::quiet_NaN();

// The largest total of any one-to-one assignment of rows to distinct columns, by brute force.
double bestTotal(const Scores& scores) {
    const std::size_t rows = scores.size(), columns = scores.front().size();
    // With more rows than columns the extra slots stand for no column: for three rows and two
    // columns, the order {2, 0, 1} leaves row 0 out and gives rows 1 and 2 columns 0 and 1.
    const std::size_t n = std::max(rows, columns);
    std::vector<std::size_t> order(n);
    // `next_permutation` returns false after the last ordering, so only a sorted start visits
    // every one.
    std::iota(order.begin(), order.end(), 0);
    // Below any total the random test can produce, since its scores are never negative.
    double best = -1;
    do {
        double total = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            if (order[r] < columns) total += scores[r][order[r]];
        }
        best = std::max(best, total);
    } while (std::next_permutation(order.begin(), order.end()));
    return best;
}

} // namespace

TEST(HungarianAssignment, MaximisesTheTotalScore) {
    struct Row {
        Scores scores;
        std::vector<std::int64_t> expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& [scores, expected] : {
             Row{{{0.9, 0.1}, {0.8, 0.7}}, {0, 1}},
             Row{{{0.9, 0.1}, {0.8, 0.7}, {0.95, 0.2}}, {-1, 1, 0}},
             Row{{{0.2, 0.9, 0.4}}, {1}},
             Row{{{doubleNaN, 0.1}}, {1}},
             Row{{{0.1, inf}, {doubleNaN, 0.1}}, {0, 1}},
             Row{{{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}}, {0, 1, 2}},
             Row{{{doubleNaN, doubleNaN}, {doubleNaN, doubleNaN}}, {0, 1}},
             Row{{{}, {}}, {-1, -1}},
             Row{{}, {}},
             // A spread of 2e15 would overflow the integer costs unclamped.
             Row{{{1e15, -1e15}, {-1e15, 1e15}}, {0, 1}},
         }) {
        EXPECT_EQ(HungarianAssignment::maxScoreAssignment(scores), expected);
    }
    EXPECT_EQ(HungarianAssignment::solve({}, 0), std::vector<std::int64_t>{});
    // Three costs can neither fill a two by two square nor split into rows of two.
    EXPECT_THROW(HungarianAssignment::solve({1, 2, 3}, 2), std::invalid_argument);
    // Ragged input is refused whether the later row is shorter or longer than the first.
    EXPECT_THROW(HungarianAssignment::maxScoreAssignment({{0.1, 0.2}, {0.3}}), std::invalid_argument);
    EXPECT_THROW(HungarianAssignment::maxScoreAssignment({{0.1}, {0.3, 0.2}}), std::invalid_argument);
}

TEST(HungarianAssignment, MatchesBruteForceOnRandomProblems) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 400; ++trial) {
        const auto rows = std::uniform_int_distribution<std::size_t>(1, 6)(random);
        const auto columns = std::uniform_int_distribution<std::size_t>(1, 6)(random);
        Scores scores(rows, std::vector<double>(columns));
        for (auto& row : scores) {
            for (auto& value : row) // thousandths: no two totals closer than the cost rounding
                value = std::uniform_int_distribution<int>(0, 1000)(random) / 1000.0;
        }
        const auto assignment = HungarianAssignment::maxScoreAssignment(scores);
        ASSERT_EQ(assignment.size(), rows);
        double total = 0;
        std::vector<bool> taken(columns, false);
        for (std::size_t r = 0; r < rows; ++r) {
            if (assignment[r] < 0) continue;
            const auto column = static_cast<std::size_t>(assignment[r]);
            ASSERT_FALSE(taken[column]) << "trial " << trial;
            taken[column] = true;
            total += scores[r][column];
        }
        // Exactly the surplus rows may go without a column, so six rows and four columns leave
        // two. The comparison comes before the subtraction because the sizes are unsigned.
        EXPECT_EQ(std::count(assignment.begin(), assignment.end(), -1),
                  static_cast<std::ptrdiff_t>(rows > columns ? rows - columns : 0));
        // Totals are compared rather than the assignments, since different assignments can tie for
        // the best total.
        EXPECT_NEAR(total, bestTotal(scores), 1e-9) << "trial " << trial;
    }
}

// The leftover embedding gets -2. The fourth row is in chunk 1, so it may take cluster 0 again.
TEST(ConstrainedClusterAssignment, OneChunkNeverSharesACluster) {
    // Every embedding prefers cluster 0.
    const Scores scores{{0.9, 0.5}, {0.8, 0.1}, {0.7, 0.6}, {0.95, 0.2}};
    // Within chunk 0 the best total is 0.9 + 0.6; the third embedding of it is left over.
    EXPECT_EQ(ConstrainedClusterAssignment::assign(scores, {0, 0, 0, 1}), (std::vector<std::int64_t>{0, -2, 1, 0}));
    // With four different chunk numbers no row competes with another, and each gets its favourite.
    // The numbers need not start at 0.
    EXPECT_EQ(ConstrainedClusterAssignment::assign(scores, {5, 6, 7, 8}), (std::vector<std::int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(ConstrainedClusterAssignment::assign({}, {}), std::vector<std::int64_t>{});
    // There must be one chunk number per score row.
    EXPECT_THROW(ConstrainedClusterAssignment::assign(scores, {0, 0}), std::invalid_argument);
    EXPECT_THROW(ConstrainedClusterAssignment::assign({{0.1, 0.2}, {0.3}}, {0, 1}), std::invalid_argument);
}

} // namespace norvox
