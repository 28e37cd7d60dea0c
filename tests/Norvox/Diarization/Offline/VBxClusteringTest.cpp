/*
 * Compares VBxClustering with a plain loop version of the same iterations and checks its edge
 * cases: empty input, ids out of range, a psi of the wrong length and a wrong warm start. Inputs
 * come from seeded random rows, and the iteration count is set through the configuration. The last
 * test covers applyConstraints, which takes a finished output and re-clusters the embeddings with
 * k-means when the speaker count lies outside the bounds.
 */
#include "Norvox/Diarization/Offline/VBxClustering.hpp"

#include "Norvox/Diarization/KMeansClustering.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace norvox {
namespace {

using Rows = std::vector<std::vector<double>>;

// The seed makes a run repeatable, but the standard leaves the algorithm of normal_distribution to
// the library, so expectations must not rest on particular drawn values.
Rows randomRows(std::size_t count, std::size_t dimension, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> value(0.0, 1.0);
    Rows rows(count, std::vector<double>(dimension));
    for (auto& row : rows)
        for (auto& x : row)
            x = value(random);
    return rows;
}

OfflineDiarizerConfig withIterations(std::int64_t iterations) {
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = iterations;
    return config;
}

// The iterations written out element by element, as the model defines them.
struct Reference {
    Rows gamma;
    std::vector<double> pi, elbos;
};
// Needs at least one row, rows of equal length and ids below S. An id outside that range would
// match no column and leave its row uniform. Each iteration derives the cluster posteriors from
// gamma, then gamma from the posteriors and pi, then pi from the new gamma.
Reference naiveVBx(const Rows& x, const std::vector<std::int64_t>& ids, std::size_t S, const std::vector<double>& phi,
                   const OfflineDiarizerConfig& config) {
    const std::size_t T = x.size(), D = x[0].size();
    const double Fa = config.clustering.warmStartFa, Fb = config.clustering.warmStartFb;
    Reference r;
    r.gamma.assign(T, std::vector<double>(S));
    // A softmax over 7 for the labelled column and 0 for the others. With three clusters the
    // labelled one gets e^7 / (e^7 + 2), about 0.998, so the others keep a small share and can
    // still win rows later.
    for (std::size_t t = 0; t < T; ++t) {
        double z = 0;
        for (std::size_t s = 0; s < S; ++s)
            z += r.gamma[t][s] = std::exp(7.0 * (static_cast<std::size_t>(ids[t]) == s));
        for (auto& g : r.gamma[t])
            g /= z;
    }
    r.pi.assign(S, 1.0 / static_cast<double>(S));
    for (std::int64_t i = 0; i < config.vbx.maxIterations; ++i) {
        Rows invL(S, std::vector<double>(D)), alpha(S, std::vector<double>(D));
        // Starting at S * D cancels the -1 that each variance of 1 adds below, so a cluster
        // without any mass contributes nothing to the bound.
        double elbo = 0, regulariser = static_cast<double>(S * D);
        for (std::size_t s = 0; s < S; ++s) {
            double n = 0;
            for (std::size_t t = 0; t < T; ++t)
                n += r.gamma[t][s];
            for (std::size_t k = 0; k < D; ++k) {
                // With n = 0 the variance is 1 and the mean below becomes 0, which is the prior.
                // More mass or a larger phi shrinks the variance.
                invL[s][k] = 1.0 / (Fa / Fb * n * phi[k] + 1.0);
                double projected = 0;
                for (std::size_t t = 0; t < T; ++t)
                    projected += r.gamma[t][s] * x[t][k] * std::sqrt(phi[k]);
                alpha[s][k] = Fa / Fb * invL[s][k] * projected;
                regulariser += std::log(invL[s][k]) - invL[s][k] - alpha[s][k] * alpha[s][k];
            }
        }
        Rows next(T, std::vector<double>(S));
        for (std::size_t t = 0; t < T; ++t) {
            // The largest log score is subtracted before exponentiating, so the biggest term is 1
            // and z is at least 1. Without it, strongly negative scores could all underflow to 0
            // and the division would give NaN.
            double squares = 0, best = -std::numeric_limits<double>::infinity(), z = 0;
            for (std::size_t k = 0; k < D; ++k)
                squares += x[t][k] * x[t][k];
            for (std::size_t s = 0; s < S; ++s) {
                double linear = 0, q = 0;
                for (std::size_t k = 0; k < D; ++k) {
                    linear += x[t][k] * std::sqrt(phi[k]) * alpha[s][k];
                    q += (invL[s][k] + alpha[s][k] * alpha[s][k]) * phi[k];
                }
                // The expected log likelihood of the frame under cluster s, scaled by Fa, plus the
                // log weight. A weight of 0 gives minus infinity here, and the cluster's share
                // then stays 0.
                next[t][s] = Fa * (linear - 0.5 * q - 0.5 * (static_cast<double>(D) * std::log(2 * M_PI) + squares)) +
                             std::log(r.pi[s]);
                best = std::max(best, next[t][s]);
            }
            for (auto& v : next[t])
                z += v = std::exp(v - best);
            for (auto& v : next[t])
                v /= z;
            // Adding best back gives the log of the sum of the unshifted exponentials, which is
            // this frame's evidence term.
            elbo += best + std::log(z);
        }
        // Replaced only after the last frame, so the whole iteration works from one set of
        // posteriors.
        r.gamma = next;
        double total = 0;
        for (std::size_t s = 0; s < S; ++s) {
            r.pi[s] = 0;
            for (std::size_t t = 0; t < T; ++t)
                r.pi[s] += r.gamma[t][s];
            total += r.pi[s];
        }
        // Each row of gamma sums to 1, so total is about T and this turns the column masses into
        // weights that sum to 1.
        for (auto& w : r.pi)
            w /= total;
        r.elbos.push_back(elbo + Fb * 0.5 * regulariser);
        // The bound is stored before the check, so the iteration that meets the tolerance is
        // recorded too. A comparison needs two bounds, so the earliest stop is after the second
        // iteration.
        if (i >= 1 && std::abs(r.elbos[i] - r.elbos[i - 1]) < config.vbx.convergenceTolerance) break;
    }
    return r;
}

TEST(VBxClusteringTest, EmptyInputGivesTheEmptyOutput) {
    testsupport::LogCapture log;
    const VBxClustering vbx(OfflineDiarizerConfig{}, std::vector<double>(128, 1.0));
    // Covers both no rows at all and rows without columns; the ids have no effect in either case.
    for (const Rows& rows : {Rows{}, Rows{{}, {}}}) {
        const auto output = vbx.refine(rows, {0, 0});
        EXPECT_EQ(output.numClusters, 0);
        EXPECT_TRUE(output.gamma.empty() && output.pi.empty() && output.hardClusters.empty() && output.elbos.empty());
    }
    EXPECT_TRUE(log.contains("VBx received empty feature vectors"));
    // Rows of unequal length are refused rather than read past their end.
    EXPECT_EQ(vbx.refine({{1.0, 2.0}, {1.0}}, {0, 1}).numClusters, 0);
}

TEST(VBxClusteringTest, TheStartIsTheSmoothedWarmStart) {
    // Zero iterations return the initial state untouched, which makes the warm start itself
    // visible.
    const auto rows = randomRows(2, 4, 1);
    // Id 5 falls into the last of the two columns.
    const auto output = VBxClustering(withIterations(0), std::vector<double>(4, 1.0)).refine(rows, {0, 5});
    EXPECT_EQ(output.numClusters, 2);
    EXPECT_TRUE(output.elbos.empty());
    ASSERT_EQ(output.gamma.size(), 2u);
    // e^7 is about 1096.63, so the labelled column gets 1096.63 / 1097.63 = 0.99908895 and the
    // other 1 / 1097.63 = 0.00091105.
    EXPECT_NEAR(output.gamma[0][0], 0.99908895, 1e-8);
    EXPECT_NEAR(output.gamma[0][1], 0.00091105, 1e-8);
    EXPECT_NEAR(output.gamma[1][1], 0.99908895, 1e-8);
    EXPECT_EQ(output.hardClusters, (std::vector<std::vector<std::int64_t>>{{0, 1}}));
    EXPECT_EQ(output.pi, (std::vector<double>{0.5, 0.5}));
}

TEST(VBxClusteringTest, EveryIterationRecordsOneElbo) {
    const auto rows = randomRows(10, 4, 2);
    const std::vector<std::int64_t> ids{0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    const std::vector<double> phi(4, 2.0);
    EXPECT_EQ(VBxClustering(withIterations(1), phi).refine(rows, ids).elbos.size(), 1u);
    // A lower limit and not 5, because the tolerance may end the run early, though not before two
    // bounds exist.
    EXPECT_GE(VBxClustering(withIterations(5), phi).refine(rows, ids).elbos.size(), 2u);
    // Without ids there is one cluster.
    const auto single = VBxClustering(withIterations(3), phi).refine(rows, {});
    EXPECT_EQ(single.numClusters, 1);
    EXPECT_EQ(single.hardClusters[0], std::vector<std::int64_t>(10, 0));
}

TEST(VBxClusteringTest, APsiOfAnotherLengthFallsBackToUnitVariances) {
    testsupport::LogCapture log;
    const auto rows = randomRows(6, 128, 3);
    const std::vector<std::int64_t> ids{0, 0, 1, 1, 2, 2};
    // The psi of 9.0 differs clearly from the unit variances, so using even its 100 values would
    // change the bounds. Exact equality is fair below because both runs do the same arithmetic.
    const auto fallback = VBxClustering(withIterations(4), std::vector<double>(100, 9.0)).refine(rows, ids);
    EXPECT_TRUE(log.contains("PLDA psi dimension (100) mismatches rho dimension (128); falling back to identity"));
    const auto identity = VBxClustering(withIterations(4), std::vector<double>(128, 1.0)).refine(rows, ids);
    EXPECT_EQ(fallback.elbos, identity.elbos);
}

TEST(VBxClusteringTest, AgreesWithTheElementwiseIterations) {
    auto config = withIterations(20);
    // Small enough that an early stop needs almost no change in the bound, so later iterations are
    // compared as well.
    config.vbx.convergenceTolerance = 1e-12;
    const auto rows = randomRows(20, 4, 4);
    std::vector<std::int64_t> ids;
    for (std::size_t t = 0; t < rows.size(); ++t)
        ids.push_back(static_cast<std::int64_t>(t % 3));
    const std::vector<double> phi{0.5, 1.5, 3.0, 0.25};
    const auto output = VBxClustering(config, phi).refine(rows, ids);
    const auto expected = naiveVBx(rows, ids, 3, phi, config);
    // Equal sizes mean that both versions stopped at the same iteration; the loop below also
    // relies on it for its indices.
    ASSERT_EQ(output.elbos.size(), expected.elbos.size());
    // The tolerance grows with the bound, which sums over the frames: a bound of -200 may differ
    // by 2e-7, one near 0 by 1e-9.
    for (std::size_t i = 0; i < expected.elbos.size(); ++i)
        EXPECT_NEAR(output.elbos[i], expected.elbos[i], 1e-9 * std::max(1.0, std::abs(expected.elbos[i])));
    for (std::size_t s = 0; s < 3; ++s)
        EXPECT_NEAR(output.pi[s], expected.pi[s], 1e-9);
    for (std::size_t t = 0; t < rows.size(); ++t)
        for (std::size_t s = 0; s < 3; ++s)
            EXPECT_NEAR(output.gamma[t][s], expected.gamma[t][s], 1e-9);
}

TEST(VBxClusteringTest, MislabelledWarmStartRowsMoveToTheirCluster) {
    // Two well separated groups; the warm start puts one row of each into the other group.
    Rows rows = randomRows(40, 8, 5);
    std::vector<std::int64_t> truth, ids;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const std::int64_t group = t < 20 ? 0 : 1;
        // The group centres lie 8 apart in each of the 8 dimensions while the noise has a
        // deviation of 0.3, so the correct grouping is not in doubt.
        for (auto& x : rows[t])
            x = 0.3 * x + (group == 0 ? 4.0 : -4.0);
        truth.push_back(group);
        // Each label still holds 19 rows of its own group against 1 stray, so the columns keep
        // their meaning and the result can be compared with truth directly, without matching
        // labels.
        ids.push_back(t == 3 || t == 33 ? 1 - group : group);
    }
    const auto output = VBxClustering(withIterations(20), std::vector<double>(8, 10.0)).refine(rows, ids);
    EXPECT_EQ(output.hardClusters[0], truth);
}

// The sizes are read before gamma and pi are moved away. The labels are all 0, whatever gamma
// says, so replaced labels can be told from untouched ones.
VBxOutput outputWith(std::vector<std::vector<double>> gamma, std::vector<double> pi) {
    VBxOutput output;
    output.numClusters = static_cast<std::int64_t>(pi.size());
    output.hardClusters = {std::vector<std::int64_t>(gamma.size(), 0)};
    output.gamma = std::move(gamma);
    output.pi = std::move(pi);
    return output;
}

TEST(VBxClusteringTest, SpeakerCountBoundsReclusterWithKMeans) {
    const SpeakerCountConstraints bounds{std::nullopt, 2, 4};
    const auto embeddings = randomRows(12, 6, 6);
    Rows oneHot;
    for (std::size_t t = 0; t < 12; ++t) {
        oneHot.emplace_back(6, 0.0);
        oneHot.back()[t % 6] = 1.0;
    }
    Rows threeOfFive, twoOfThree;
    for (std::size_t t = 0; t < 12; ++t)
        twoOfThree.push_back(t % 2 ? std::vector<double>{0.1, 0.8, 0.1} : std::vector<double>{0.8, 0.1, 0.1});
    for (std::size_t t = 0; t < 12; ++t) {
        threeOfFive.emplace_back(5, 0.1);
        threeOfFive.back()[t % 3] = 0.6;
    }
    // The assigned count comes from the row maxima, the active count from the weights. One
    // assigned is reported although two are active, while three assigned, which is inside the
    // bounds, still gives way to five active.
    const struct {
        Rows gamma;
        std::vector<double> pi;
        std::optional<std::int64_t> original; // the judged count; none: left unchanged
    } cases[] = {
        {oneHot, std::vector<double>(6, 1.0 / 6), 6},    // six assigned
        {threeOfFive, {0.2, 0.2, 0.2, 0.2, 0.2}, 5},     // three assigned: judged by the five active
        {Rows(12, {0.5, 0.5, 0.0}), {0.5, 0.5, 0.0}, 1}, // one assigned: re-clustered up to 2
        {twoOfThree, {0.4, 0.3, 0.3}, std::nullopt},     // two assigned, three active: inside
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        const auto input = outputWith(c.gamma, c.pi);
        const auto output = VBxClustering::applyConstraints(input, embeddings, bounds);
        EXPECT_EQ(output.originalClusterCount, c.original);
        EXPECT_EQ(output.wasAdjusted, c.original.has_value());
        if (!c.original) {
            EXPECT_EQ(output.hardClusters, input.hardClusters);
            continue;
        }
        // The target is the nearer bound: 1 rises to 2, while 5 and 6 fall to 4.
        const std::int64_t target = *c.original < 2 ? 2 : 4;
        EXPECT_TRUE(log.contains("Speaker count " + std::to_string(*c.original) +
                                 " outside bounds [2, 4]; re-clustering to " + std::to_string(target)));
        EXPECT_EQ(output.numClusters, target);
        EXPECT_EQ(output.centroids.size(), static_cast<std::size_t>(target));
        // Only the labels, centroids and count are replaced. gamma keeps its old columns, six in
        // the first case, so it must not be indexed by the new labels.
        EXPECT_EQ(output.gamma, input.gamma);
        // Has to repeat the arguments that applyConstraints passes, since other settings could
        // give other labels.
        const auto kmeans = KMeansClustering::clusterWithCentroidsNInit(embeddings, target, 100, 10, 0);
        EXPECT_EQ(output.hardClusters[0], kmeans.clusters);
    }
    // The six clusters that were cut to 4 above stay as they are when no constraints are given.
    EXPECT_EQ(
        VBxClustering::applyConstraints(outputWith(oneHot, std::vector<double>(6, 1.0 / 6)), embeddings, std::nullopt)
            .wasAdjusted,
        false);
}

} // namespace
} // namespace norvox
