/*
 * Checks centroid-linkage clustering at two levels. The clustering tests pass rows and a threshold
 * to `cluster` and compare the labels, and the first also checks what was logged. The linkage
 * tests call `fastcluster_compute_centroid_linkage` directly, which fills four doubles per merge:
 * the two cluster ids, the merge height and the merged size. A slow merge loop written here
 * provides the expected linkage for random data.
 */
#include "Norvox/Diarization/AHCClustering.hpp"
#include "Norvox/Diarization/CentroidLinkage.h"

#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace norvox {
namespace {

using Rows = std::vector<std::vector<double>>;
using Ids = std::vector<std::int64_t>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One row of the threshold table. `expected` holds one label per row, numbered in order of first
// appearance: when rows 0 and 2 merge and row 1 stays apart, the labels are 0, 1, 0.
struct ClusterCase {
    const char* name;
    Rows rows;
    double threshold;
    Ids expected;
    const char* log; // a fragment the log must hold, or empty
};

// Rows are compared by direction, so {1, 2} and {2, 4} merge even at 0. Unit rows lie at most 2
// apart, which is why a threshold clamped down to 2 joins everything. A NaN threshold still groups
// {1, 0} with {3, 0}, as their distance is zero. Non-finite values and ragged rows do not throw:
// each row gets its own label and the log says why.
TEST(AHCClusteringTest, ClustersCutAtTheThreshold) {
    const ClusterCase cases[] = {
        {"no rows", {}, 0.5, {}, ""},
        {"empty rows", {{}, {}, {}}, 0.5, {0, 0, 0}, ""},
        {"one row", {{1, 2}}, 0.5, {0}, ""},
        {"identical rows at 0", {{1, 2}, {2, 4}}, 0.0, {0, 0}, ""},
        {"different rows at 0", {{1, 0}, {0, 1}}, 0.0, {0, 1}, ""},
        {"above the range",
         {{1, 0}, {0, 1}, {-1, 0}},
         2.5,
         {0, 0, 0},
         "Clustering threshold 2.5 outside [0, 2]; clamping"},
        {"below the range", {{1, 0}, {1, 0.01}}, -inf, {0, 1}, "Clustering threshold -inf outside [0, 2]; clamping"},
        // The threshold in its shortest form, not the 17 digits of "2.1000000000000001".
        {"just above the range", {{1, 0}, {0, 1}}, 2.1, {0, 0}, "Clustering threshold 2.1 outside [0, 2]; clamping"},
        {"just below the range",
         {{1, 0}, {1, 0.01}},
         -0.1,
         {0, 1},
         "Clustering threshold -0.1 outside [0, 2]; clamping"},
        {"NaN threshold",
         {{1, 0}, {3, 0}, {0, 1}},
         nan,
         {0, 0, 1},
         "Clustering threshold is NaN; disabling AHC merging"},
        {"NaN value", {{1, 0}, {nan, 1}, {1, 0}}, 1.0, {0, 1, 2}, "fastcluster failed with status 5"},
        {"infinite value", {{1, 0}, {inf, 1}, {1, 0}}, 1.0, {0, 1, 2}, "fastcluster failed with status 5"},
        {"first appearance", {{1, 0.0}, {0, 1}, {1, 0.05}}, 0.3, {0, 1, 0}, ""},
        {"ragged rows", {{1, 0}, {1}, {1, 0}}, 1.0, {0, 1, 2}, "differ in length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        EXPECT_EQ(AHCClustering{}.cluster(c.rows, c.threshold), c.expected);
        // A case without a fragment is the stricter one: the log must then hold no entry at all,
        // so an unexpected warning fails it.
        if (*c.log != '\0')
            EXPECT_TRUE(log.contains(c.log));
        else
            EXPECT_TRUE(log.entries().empty());
    }
}

TEST(AHCClusteringTest, AnInvertedSubtreeUnderTheThresholdStaysWhole) {
    // Unit rows at 0, 118 and 240 degrees: the first two merge at 1.714, and their centroid lies
    // only 1.515 from the third, so the root sits below its child.
    const auto at = [](double degrees) {
        const double radians = degrees * std::acos(-1.0) / 180;
        return std::vector<double>{std::cos(radians), std::sin(radians)};
    };
    const Rows rows = {at(0), at(118), at(240)};
    // The linkage call takes one row-major block, here three rows of two values.
    const std::vector<double> flat = {rows[0][0], rows[0][1], rows[1][0], rows[1][1], rows[2][0], rows[2][1]};
    // Three rows need two merges of four entries each, so the heights are at indexes 2 and 6.
    std::vector<double> out(8);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(flat.data(), 3, 2, out.data(), out.size()), 0);
    EXPECT_NEAR(out[2], 1.714, 1e-3);
    EXPECT_NEAR(out[6], 1.515, 1e-3);
    // The threshold lies between the two heights. The root at 1.515 passes, and it takes its child
    // at 1.714 with it although that merge alone is above 1.6. At 1.5 neither merge passes and the
    // rows stay apart.
    EXPECT_EQ(AHCClustering{}.cluster(rows, 1.6), (Ids{0, 0, 0}));
    EXPECT_EQ(AHCClustering{}.cluster(rows, 1.5), (Ids{0, 1, 2}));
}

// The plain merge loop: every step merges the two nearest live centroids.
std::vector<double> naiveCentroidLinkage(const std::vector<double>& data, std::size_t n, std::size_t d) {
    // Indexed by cluster id: 0 to n - 1 are the input rows and n + step is the cluster made in
    // that step. Entries are never removed, so ids stay valid; `live` tells which ones may still
    // merge.
    std::vector<std::vector<double>> centroid;
    for (std::size_t i = 0; i < n; ++i)
        centroid.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(i * d),
                              data.begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
    std::vector<double> size(n, 1.0);
    std::vector<std::size_t> live(n);
    for (std::size_t i = 0; i < n; ++i)
        live[i] = i;
    std::vector<double> out;
    // Written as step + 1 < n because n is unsigned: n - 1 would wrap round for n = 0.
    for (std::size_t step = 0; step + 1 < n; ++step) {
        double best = inf;
        std::size_t a = 0, b = 0;
        for (std::size_t x = 0; x < live.size(); ++x)
            for (std::size_t y = x + 1; y < live.size(); ++y) {
                double sum = 0;
                for (std::size_t k = 0; k < d; ++k) {
                    const double diff = centroid[live[x]][k] - centroid[live[y]][k];
                    sum += diff * diff;
                }
                // Squared distances order the pairs just as distances do, so the root is taken
                // once, on output. The strict comparison keeps the first pair found on a tie.
                if (sum < best) best = sum, a = x, b = y;
            }
        const std::size_t p = live[a], q = live[b];
        std::vector<double> merged(d);
        for (std::size_t k = 0; k < d; ++k)
            merged[k] = (centroid[p][k] * size[p] + centroid[q][k] * size[q]) / (size[p] + size[q]);
        centroid.push_back(merged);
        size.push_back(size[p] + size[q]);
        out.insert(out.end(), {static_cast<double>(std::min(p, q)), static_cast<double>(std::max(p, q)),
                               std::sqrt(best), size.back()});
        // b is greater than a, so erasing b first leaves position a valid.
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(b));
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(a));
        live.push_back(n + step);
    }
    return out;
}

TEST(AHCClusteringTest, TheLinkageMatchesThePlainMergeLoop) {
    // The fixed seed gives the same data on every run. Continuous random values make equal
    // distances very unlikely, so both methods should merge in the same order and can be compared
    // entry by entry.
    std::mt19937_64 generator(7);
    std::normal_distribution<double> normal;
    for (const auto& [n, d] : {std::pair<std::size_t, std::size_t>{2, 3}, {5, 1}, {17, 4}, {60, 8}}) {
        SCOPED_TRACE(n);
        std::vector<double> data(n * d);
        for (auto& x : data)
            x = normal(generator);
        std::vector<double> out(4 * (n - 1));
        ASSERT_EQ(fastcluster_compute_centroid_linkage(data.data(), n, d, out.data(), out.size()), 0);
        const auto expected = naiveCentroidLinkage(data, n, d);
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], expected[i], 1e-9) << "entry " << i;
    }
}

} // namespace
} // namespace norvox
