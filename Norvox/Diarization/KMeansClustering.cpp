/*
 * Groups rows by direction: they are scaled to length 1, k of them are drawn as starting
 * centroids, then assignment to the nearest centroid and averaging alternate until the assignment
 * repeats or the iteration limit is reached. One generator serves both a run's shuffle and its
 * re-seeding of empty clusters, so the order of draws is part of the result.
 * clusterWithCentroidsNInit repeats this with consecutive seeds and compares the runs on its own
 * normalised copy of the rows.
 */
#include "Norvox/Diarization/KMeansClustering.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace norvox {
namespace {

using Rows = std::vector<std::vector<double>>;
// The 128-bit product of the bounded draw (a compiler extension of GCC and clang).
__extension__ typedef unsigned __int128 Wide;
constexpr double largest = std::numeric_limits<double>::max();

// Rows of length 1e-10 or less stay as they are, which avoids dividing by zero; (3, 4) becomes
// (0.6, 0.8).
Rows normalizeEmbeddings(const Rows& rows) {
    Rows normalized = rows;
    for (auto& row : normalized) {
        const double norm = std::sqrt(std::inner_product(row.begin(), row.end(), row.begin(), 0.0));
        if (norm > 1e-10) {
            for (auto& x : row)
                x *= 1.0 / norm;
        }
    }
    return normalized;
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return largest;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum;
}

// Shuffles all row indices and takes the first k, so no index is drawn twice; k must not exceed
// the number of rows. The shuffle runs to the end whatever k is, so k does not change the
// generator's state afterwards.
Rows initializeCentroids(const Rows& rows, std::size_t k, KMeansClustering::SeededRNG& rng) {
    std::vector<std::size_t> indices(rows.size());
    std::iota(indices.begin(), indices.end(), 0);
    for (std::size_t i = 0; i + 1 < indices.size(); ++i)
        std::swap(indices[i], indices[i + rng.next(indices.size() - i)]);
    Rows centroids;
    for (std::size_t c = 0; c < k; ++c)
        centroids.push_back(rows[indices[c]]);
    return centroids;
}

// The strict comparison gives ties to the lower centroid index. A row with no distance below the
// largest double, such as one holding NaN, stays at 0.
std::vector<std::int64_t> assignToCentroids(const Rows& rows, const Rows& centroids) {
    std::vector<std::int64_t> assignments(rows.size(), 0);
    for (std::size_t j = 0; j < rows.size(); ++j) {
        double best = largest;
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            const double distance = squaredDistance(rows[j], centroids[c]);
            if (distance < best) {
                best = distance;
                assignments[j] = static_cast<std::int64_t>(c);
            }
        }
    }
    return assignments;
}

Rows updateCentroids(const Rows& rows, const std::vector<std::int64_t>& assignments, std::size_t k,
                     std::size_t dimension, KMeansClustering::SeededRNG& rng) {
    Rows sums(k, std::vector<double>(dimension, 0.0));
    std::vector<std::int64_t> counts(k, 0);
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const auto c = static_cast<std::size_t>(assignments[j]);
        for (std::size_t i = 0; i < dimension; ++i)
            sums[c][i] += rows[j][i];
        ++counts[c];
    }
    for (std::size_t c = 0; c < k; ++c) {
        if (counts[c] >= 1) {
            for (auto& x : sums[c])
                x *= 1.0 / static_cast<double>(counts[c]);
        } else {
            // An empty cluster has no mean, so it restarts at a randomly drawn row.
            sums[c] = rows[rng.next(rows.size())];
        }
    }
    return sums;
}

} // namespace

std::uint64_t KMeansClustering::SeededRNG::next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
}

std::uint64_t KMeansClustering::SeededRNG::next(std::uint64_t bound) {
    auto product = static_cast<Wide>(next()) * bound;
    if (static_cast<std::uint64_t>(product) < bound) {
        // This is 2^64 mod bound, the number of low halves to reject for an even spread; for bound
        // 3 it is 1, so only a low half of 0 is drawn again. It is always below bound, which is
        // why the test above can skip the division.
        const std::uint64_t threshold = (0 - bound) % bound;
        while (static_cast<std::uint64_t>(product) < threshold)
            product = static_cast<Wide>(next()) * bound;
    }
    return static_cast<std::uint64_t>(product >> 64);
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const Rows& embeddings, std::int64_t numClusters,
                                                                std::int64_t maxIterations,
                                                                std::optional<std::uint64_t> seed) {
    if (maxIterations < 0) throw std::invalid_argument("k-means needs maxIterations >= 0");
    const auto n = embeddings.size();
    if (n == 0) return {};
    const auto dimension = embeddings.front().size();
    for (std::size_t j = 1; j < n; ++j) {
        if (embeddings[j].size() < dimension) {
            throw std::invalid_argument("k-means row " + std::to_string(j) + " has " +
                                        std::to_string(embeddings[j].size()) + " values, the first " +
                                        std::to_string(dimension));
        }
    }
    const auto k = std::min<std::int64_t>(static_cast<std::int64_t>(n), numClusters);
    // Here every row goes to cluster 0 and the centroid list is empty, so a cluster number is not
    // always a valid centroid index.
    if (dimension == 0 || k <= 0) return {std::vector<std::int64_t>(n, 0), {}};
    // With a cluster for each row there is nothing to iterate; the centroids are the input rows as
    // given, neither cut nor normalised.
    if (numClusters >= static_cast<std::int64_t>(n)) {
        std::vector<std::int64_t> own(n);
        std::iota(own.begin(), own.end(), 0);
        return {own, embeddings};
    }
    SeededRNG rng(seed);
    // Rows are cut to the first one's length, so every centroid and distance has one dimension.
    Rows rows = embeddings;
    for (auto& row : rows)
        row.resize(dimension);
    rows = normalizeEmbeddings(rows);
    auto centroids = initializeCentroids(rows, static_cast<std::size_t>(k), rng);
    // The first comparison is against all zeros, so if every row goes to cluster 0 at once, as
    // with k = 1, the drawn centroids are returned without averaging.
    std::vector<std::int64_t> previous(n, 0);
    if (maxIterations == 0) return {previous, centroids};
    const AppLogger logger("KMeansClustering");
    for (std::int64_t i = 0;; ++i) {
        auto assignments = assignToCentroids(rows, centroids);
        if (assignments == previous) return {std::move(assignments), std::move(centroids)};
        centroids = updateCentroids(rows, assignments, static_cast<std::size_t>(k), dimension, rng);
        if (i >= 81) logger.warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
        // At the limit the centroids already are the means of the returned assignment, apart from
        // re-seeded clusters.
        if (i + 1 == maxIterations) return {std::move(assignments), std::move(centroids)};
        previous = std::move(assignments);
    }
}

KMeansClustering::Result KMeansClustering::clusterWithCentroidsNInit(const Rows& embeddings, std::int64_t numClusters,
                                                                     std::int64_t maxIterations, std::int64_t nInit,
                                                                     std::uint64_t baseSeed) {
    // With a cluster for each row the seed has no effect, and with fewer than two runs there is
    // nothing to compare.
    if (numClusters >= static_cast<std::int64_t>(embeddings.size()) || nInit < 2)
        return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    const auto normalized = normalizeEmbeddings(embeddings);
    std::optional<Result> kept;
    double best = largest;
    for (std::int64_t r = 0; r < nInit; ++r) {
        auto result =
            clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed + static_cast<std::uint64_t>(r));
        double inertia = 0;
        for (std::size_t j = 0; j < normalized.size(); ++j) {
            const auto c = static_cast<std::size_t>(result.clusters[j]);
            // A run without centroids, as for numClusters <= 0, keeps inertia 0, so the first run
            // wins.
            if (c < result.centroids.size()) inertia += squaredDistance(normalized[j], result.centroids[c]);
        }
        if (inertia < best) {
            best = inertia;
            kept = std::move(result);
        }
    }
    // Nothing is kept when no inertia is below the largest double, for example with NaN in the
    // rows; the result of baseSeed is then used.
    return kept ? std::move(*kept) : clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
}

} // namespace norvox
