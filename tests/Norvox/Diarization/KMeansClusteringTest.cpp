/*
 * Tests k-means clustering that works on rows scaled to unit length: its seeded generator, its
 * results for degenerate inputs, the refilling of empty clusters and the choice among several
 * seeded runs. A result holds a cluster number for each row and the centroids, which stay empty
 * when no clustering is possible. Equal seeds must give equal results, so whole results are
 * compared exactly between runs.
 */
#include "Norvox/Diarization/KMeansClustering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using Rows = std::vector<std::vector<double>>;

// Two tight groups around the first and the second axis, interleaved.
Rows twoGroups() {
    // Even rows lie near the first axis with length about 1, odd rows near the second with length
    // about 2, such as {0.03, 2, 0} for row 3. The unequal lengths let a test tell rows as given
    // from normalised ones.
    Rows rows;
    for (int i = 0; i < 6; ++i) {
        const double jitter = 0.01 * i;
        rows.push_back(i % 2 == 0 ? std::vector<double>{1.0, jitter, 0} : std::vector<double>{jitter, 2.0, 0});
    }
    return rows;
}

TEST(KMeansClusteringTest, TheGeneratorIsTheSeededCongruentialSequence) {
    KMeansClustering::SeededRNG rng(std::nullopt);
    // Without a seed the sequence still starts at a fixed value, not at a random one.
    EXPECT_EQ(rng.next(), 1442695040888963407ULL);
    KMeansClustering::SeededRNG bounded(7);
    for (int i = 0; i < 100; ++i)
        EXPECT_LT(bounded.next(3), 3u);
    KMeansClustering::SeededRNG one(7);
    // A bound of 1 leaves 0 as the sole possible result.
    EXPECT_EQ(one.next(1), 0u);
}

TEST(KMeansClusteringTest, DegenerateInputsFallBack) {
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 10, 0).clusters.empty());
    // Two rows without columns: there is nothing to measure, so both land in cluster 0 and no
    // centroid is made.
    const auto empty = KMeansClustering::clusterWithCentroids({{}, {}}, 2, 10, 0);
    EXPECT_EQ(empty.clusters, (std::vector<std::int64_t>{0, 0}));
    EXPECT_TRUE(empty.centroids.empty());
    const auto none = KMeansClustering::clusterWithCentroids(twoGroups(), 0, 10, 0);
    EXPECT_EQ(none.clusters, std::vector<std::int64_t>(6, 0));
    EXPECT_TRUE(none.centroids.empty());
    // As many clusters as rows: each row becomes its own cluster without any iteration.
    const auto own = KMeansClustering::clusterWithCentroids(twoGroups(), 6, 10, 0);
    EXPECT_EQ(own.clusters, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(own.centroids, twoGroups()) << "the rows as given, not normalised";
    // With no iterations allowed the starting centroids exist, already at unit length, but no row
    // has been assigned, so the labels stay 0.
    const auto unstarted = KMeansClustering::clusterWithCentroids(twoGroups(), 2, 0, 0);
    EXPECT_EQ(unstarted.clusters, std::vector<std::int64_t>(6, 0));
    EXPECT_EQ(unstarted.centroids.size(), 2u);
    EXPECT_NEAR(std::hypot(unstarted.centroids[0][0], unstarted.centroids[0][1]), 1.0, 1e-12);
    EXPECT_THROW(KMeansClustering::clusterWithCentroids({{1, 2}, {1}}, 1, 10, 0), std::invalid_argument);
}

TEST(KMeansClusteringTest, SeparatesGroupsTheSameWayForOneSeed) {
    const auto result = KMeansClustering::clusterWithCentroids(twoGroups(), 2, 100, std::nullopt);
    ASSERT_EQ(result.clusters.size(), 6u);
    // Rows of equal parity belong together, so rows 2 to 5 are checked against row 0 or 1. The
    // cluster numbers themselves are left open.
    for (std::size_t j = 2; j < 6; ++j)
        EXPECT_EQ(result.clusters[j], result.clusters[j % 2]);
    EXPECT_NE(result.clusters[0], result.clusters[1]);
    // Seed 0 has to repeat the run made without a seed, down to the exact centroids.
    const auto again = KMeansClustering::clusterWithCentroids(twoGroups(), 2, 100, 0);
    EXPECT_EQ(again.clusters, result.clusters);
    EXPECT_EQ(again.centroids, result.centroids);
}

TEST(KMeansClusteringTest, AnEmptyClusterTakesARowAgain) {
    // Two distinct directions for three clusters: one cluster is left empty at every update and
    // takes one of the (normalised) rows again, never a zero or undefined centroid.
    const Rows rows{{2, 0}, {2, 0}, {2, 0}, {0, 3}};
    // Several seeds, so that the result does not hang on one lucky choice of starting rows.
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        SCOPED_TRACE(seed);
        const auto result = KMeansClustering::clusterWithCentroids(rows, 3, 20, seed);
        ASSERT_EQ(result.centroids.size(), 3u);
        // Exact comparison works because the scaled rows are exactly {1, 0} and {0, 1}, and the
        // mean of equal rows of this kind is the row itself.
        for (const auto& centroid : result.centroids)
            EXPECT_TRUE(centroid == (std::vector<double>{1, 0}) || centroid == (std::vector<double>{0, 1}));
        // Two centroids may coincide here; equal rows must still break that tie in the same way.
        EXPECT_EQ(result.clusters[0], result.clusters[1]);
        EXPECT_EQ(result.clusters[1], result.clusters[2]);
        EXPECT_NE(result.clusters[0], result.clusters[3]);
    }
}

TEST(KMeansClusteringTest, BestOfNKeepsTheEarliestRunOfLeastInertia) {
    Rows rows = twoGroups();
    // Neither extra row fits a group, so the outcome of three clusters may vary with the seed,
    // which gives the best-of-N choice something to decide.
    rows.push_back({0.7, 0.7, 0.1});
    rows.push_back({0.1, 0.2, 3.0});
    const auto single = KMeansClustering::clusterWithCentroids(rows, 3, 100, 5);
    const auto one = KMeansClustering::clusterWithCentroidsNInit(rows, 3, 100, 1, 5);
    EXPECT_EQ(one.clusters, single.clusters);
    EXPECT_EQ(one.centroids, single.centroids);

    // The same choice made by hand over seeds 0 ... 9.
    const auto inertia = [&](const KMeansClustering::Result& r) {
        double total = 0;
        for (std::size_t j = 0; j < rows.size(); ++j) {
            // Distances are taken on unit vectors, so each row is scaled first; {0.7, 0.7, 0.1}
            // has length sqrt(0.99).
            const double norm = std::sqrt(rows[j][0] * rows[j][0] + rows[j][1] * rows[j][1] + rows[j][2] * rows[j][2]);
            const auto& c = r.centroids[static_cast<std::size_t>(r.clusters[j])];
            for (std::size_t i = 0; i < 3; ++i)
                total += (rows[j][i] / norm - c[i]) * (rows[j][i] / norm - c[i]);
        }
        return total;
    };
    std::optional<KMeansClustering::Result> expected;
    double best = std::numeric_limits<double>::max();
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
        auto r = KMeansClustering::clusterWithCentroids(rows, 3, 100, seed);
        // Strictly less, so the lower seed wins a tie. Runs of equal inertia may number their
        // clusters differently, and the exact comparison below would then fail.
        if (const double value = inertia(r); value < best) {
            best = value;
            expected = std::move(r);
        }
    }
    const auto chosen = KMeansClustering::clusterWithCentroidsNInit(rows, 3, 100, 10, 0);
    ASSERT_TRUE(expected);
    EXPECT_EQ(chosen.clusters, expected->clusters);
    EXPECT_EQ(chosen.centroids, expected->centroids);
}

} // namespace
} // namespace norvox
