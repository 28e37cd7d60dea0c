#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace norvox {

// Lloyd's k-means on length-normalised rows with squared Euclidean distance, deterministic for a
// seed: initial centroids from a seeded shuffle, empty clusters re-seeded from the same
// generator; and a best-of-n form keeping the run of least inertia. Stateless; safe on any thread
// (each run owns its generator).
struct KMeansClustering {
    // The generator of one run: a 64-bit linear congruential state, the state itself the output.
    class SeededRNG {
    public:
        explicit SeededRNG(std::optional<std::uint64_t> seed) : state_(seed.value_or(0)) {}
        std::uint64_t next();
        // Uniform in [0, bound) for bound >= 1, by the multiply-and-reject rule on 128-bit products.
        std::uint64_t next(std::uint64_t bound);

    private:
        std::uint64_t state_;
    };

    struct Result {
        std::vector<std::int64_t> clusters;         // one per row, in input order
        std::vector<std::vector<double>> centroids; // in cluster order
    };

    // Throws std::invalid_argument for a negative maxIterations or a row shorter than the first.
    static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                       std::int64_t maxIterations, std::optional<std::uint64_t> seed);
    // nInit runs with seeds baseSeed, baseSeed + 1, ...; the earliest of least inertia wins.
    static Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings,
                                            std::int64_t numClusters, std::int64_t maxIterations, std::int64_t nInit,
                                            std::uint64_t baseSeed);
};

} // namespace norvox
