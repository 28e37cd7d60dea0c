/*
 * Refines an initial cluster assignment by variational-Bayes iterations and, as a separate static
 * step, forces a result into speaker-count bounds with k-means. refine checks and flattens the
 * feature rows, turns the initial ids into a one-hot matrix and hands both to runVBx, which
 * alternates between updating the speaker models and the responsibilities. The soft result is then
 * reduced to one cluster per row. applyConstraints judges the gamma and pi of a finished output,
 * so it belongs after refine. Matrices are flat and row-major, with T rows, S speakers and D
 * features.
 */
#include "Norvox/Diarization/Offline/VBxClustering.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Diarization/KMeansClustering.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"
#include "platform/accelerate/Gemm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>

namespace norvox {

namespace blas = platform::accelerate;

// One run of the iterations: flat row-major matrices and their counts.
struct VBxClustering::Problem {
    std::vector<double> features; // T x D
    std::size_t frameCount = 0;   // T
    std::size_t dimension = 0;    // D
    std::vector<double> phi;      // D across-class variances
    std::vector<double> gamma;    // T x S warm start
    std::size_t speakerCount = 0; // S
    std::int64_t maxIterations = 0;
    double epsilon = 0;
    double Fa = 0;
    double Fb = 0;
    double smoothing = 0;
};

// When the run throws, refine fills gamma and pi itself and elbos stays empty.
struct VBxClustering::Solution {
    std::vector<double> gamma; // T x S responsibilities
    std::vector<double> pi;    // S mixture weights
    std::vector<double> elbos; // one per iteration run
};

namespace {

constexpr double logTwoPi = 1.8378770664093453;
constexpr double varianceFloor = 1e-12;
constexpr double weightFloor = 1e-8;

// NaN fails the comparison, so it is rejected along with zero, negative values and infinity.
bool isPositiveFinite(double value) { return value > 0 && std::isfinite(value); }

// Scales the row to sum 1, or makes it uniform when its sum is no positive finite number.
void normalizeRow(double* row, std::size_t count) {
    const double sum = std::accumulate(row, row + count, 0.0);
    const double scale = isPositiveFinite(sum) ? 1.0 / sum : 0.0;
    for (std::size_t s = 0; s < count; ++s)
        row[s] = isPositiveFinite(sum) ? row[s] * scale : 1.0 / static_cast<double>(count);
}

// Replaces q by its softmax; gives max q + log of the exponential sum (max q when the sum is
// degenerate, with uniform values).
double softmaxInPlace(double* q, std::size_t count) {
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow: {1000, 1000}
    // becomes {1, 1} and the result is 1000 + log 2. The row must hold at least one value, which
    // refine ensures by keeping S at 1 or more.
    const double largest = *std::max_element(q, q + count);
    double sum = 0;
    for (std::size_t s = 0; s < count; ++s) {
        q[s] = std::exp(q[s] - largest);
        sum += q[s];
    }
    if (!isPositiveFinite(sum)) {
        std::fill(q, q + count, 1.0 / static_cast<double>(count));
        return largest;
    }
    const double scale = 1.0 / sum;
    for (std::size_t s = 0; s < count; ++s)
        q[s] *= scale;
    return largest + std::log(sum);
}

// The matrix routines are called with int sizes, so larger counts must be stopped before the
// casts. The exception is caught in refine, which falls back to the warm start.
void requireBlasRange(std::size_t value, const char* what) {
    if (value > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw ASRError::processingFailed(std::string(what) + " exceeds supported range");
}

// The column of the first maximum; 0 for an empty row.
std::int64_t argmax(const std::vector<double>& row) {
    std::size_t best = 0;
    for (std::size_t s = 1; s < row.size(); ++s)
        if (row[s] > row[best]) best = s;
    return static_cast<std::int64_t>(best);
}

VBxOutput emptyOutput() { return {}; }

std::string histogramText(const std::map<std::int64_t, std::int64_t>& counts) {
    std::string text = "[";
    for (const auto& [id, count] : counts) {
        if (text.size() > 1) text += ", ";
        text += std::to_string(id) + ": " + std::to_string(count);
    }
    return text + "]";
}

} // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger)
    : config_(std::move(config)), psi_(std::move(psi)), logger_(std::move(logger)) {}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
    const std::size_t T = rhoFeatures.size();
    if (T == 0) return emptyOutput();
    const std::size_t D = rhoFeatures.front().size();
    if (D == 0) {
        logger_.error("VBx received empty feature vectors");
        return emptyOutput();
    }
    // The flat copy below is indexed as t * D + k, which holds only when every row has D values.
    if (std::any_of(rhoFeatures.begin(), rhoFeatures.end(), [D](const auto& row) { return row.size() != D; })) {
        logger_.error("VBx received feature vectors of unequal length");
        return emptyOutput();
    }

    Problem problem;
    problem.frameCount = T;
    problem.dimension = D;
    problem.phi = psi_;
    if (problem.phi.size() != D) {
        logger_.warning("PLDA psi dimension (" + std::to_string(psi_.size()) + ") mismatches rho dimension (" +
                        std::to_string(D) + "); falling back to identity");
        problem.phi.assign(D, 1.0);
    }

    // Ids beyond the warm start's count fall into its last column, as the clustering has always done.
    const std::size_t usedIds = std::min(initialClusters.size(), T);
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::size_t j = 0; j < usedIds; ++j)
        ++histogram[initialClusters[j]];
    // S is the number of distinct ids, not the largest id plus one: ids 0, 5, 5 give S = 2, and
    // the clamp below puts both 5s in column 1. Without ids a single column remains.
    const std::size_t S = std::max<std::size_t>(1, histogram.size());
    logger_.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + histogramText(histogram));

    problem.features.reserve(T * D);
    for (const auto& row : rhoFeatures)
        problem.features.insert(problem.features.end(), row.begin(), row.end());
    problem.speakerCount = S;
    // When there are fewer ids than rows, the rows left over stay all zero here; the softmax in
    // runVBx makes them uniform.
    problem.gamma.assign(T * S, usedIds == 0 ? 1.0 / static_cast<double>(S) : 0.0);
    for (std::size_t j = 0; j < usedIds; ++j) {
        const auto column = std::clamp<std::int64_t>(initialClusters[j], 0, static_cast<std::int64_t>(S) - 1);
        problem.gamma[j * S + static_cast<std::size_t>(column)] = 1.0;
    }
    problem.maxIterations = config_.vbx.maxIterations;
    problem.epsilon = config_.vbx.convergenceTolerance;
    problem.Fa = config_.clustering.warmStartFa;
    problem.Fb = config_.clustering.warmStartFb;
    problem.smoothing = initSmoothing;

    Solution solution;
    // The assignment happens only when runVBx returns, so after an exception nothing half-computed
    // is left and the fallback starts from the untouched problem.gamma.
    try {
        solution = runVBx(problem);
    } catch (const std::exception& error) {
        logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        solution.gamma = problem.gamma;
        solution.pi.assign(S, 1.0 / static_cast<double>(S));
    }

    VBxOutput output;
    output.gamma.reserve(T);
    std::vector<std::int64_t> hard;
    hard.reserve(T);
    for (std::size_t t = 0; t < T; ++t) {
        const auto first = solution.gamma.begin() + static_cast<std::ptrdiff_t>(t * S);
        output.gamma.emplace_back(first, first + static_cast<std::ptrdiff_t>(S));
        hard.push_back(argmax(output.gamma.back()));
    }
    if (solution.pi.empty()) {
        logger_.debug("VBx mixture weights unavailable");
    } else {
        const auto [low, high] = std::minmax_element(solution.pi.begin(), solution.pi.end());
        logger_.debug("VBx mixture weights \u2013 min: " + describeDouble(*low) + ", max: " + describeDouble(*high) +
                      ", count: " + std::to_string(solution.pi.size()));
    }
    output.pi = std::move(solution.pi);
    output.hardClusters = {std::move(hard)};
    output.numClusters = static_cast<std::int64_t>(S);
    output.elbos = std::move(solution.elbos);
    return output;
}

VBxClustering::Solution VBxClustering::runVBx(const Problem& p) {
    requireBlasRange(p.frameCount, "VBx frame count");
    requireBlasRange(p.speakerCount, "VBx speaker count");
    requireBlasRange(p.dimension, "VBx feature dimension");
    // The products are checked as well as the single counts, because they are the element counts
    // of the S x D, T x S and T x D matrices.
    requireBlasRange(p.speakerCount * p.dimension, "VBx feature dimension");
    requireBlasRange(p.frameCount * std::max(p.speakerCount, p.dimension), "VBx frame count");
    const std::size_t T = p.frameCount, S = p.speakerCount, D = p.dimension;
    const int t32 = static_cast<int>(T), s32 = static_cast<int>(S), d32 = static_cast<int>(D);
    const double uniform = 1.0 / static_cast<double>(S);

    Solution out;
    out.gamma = p.gamma;
    for (std::size_t t = 0; t < T; ++t) {
        double* row = out.gamma.data() + t * S;
        // The softmax softens the one-hot rows: with S = 3 and a smoothing of 7, {1, 0, 0} becomes
        // about {0.998, 0.0009, 0.0009}. A negative smoothing skips this and leaves only the
        // normalisation.
        if (p.smoothing >= 0) {
            for (std::size_t s = 0; s < S; ++s)
                row[s] *= p.smoothing;
            softmaxInPlace(row, S);
        }
        normalizeRow(row, S);
    }
    out.pi.assign(S, uniform);

    std::vector<double> phi(D);
    // The floor keeps the square root below real and nonzero for zero or negative variances.
    for (std::size_t k = 0; k < D; ++k)
        phi[k] = p.phi[k] <= varianceFloor ? varianceFloor : p.phi[k];
    std::vector<double> rho(T * D);
    std::vector<double> G(T);
    for (std::size_t t = 0; t < T; ++t) {
        double squares = 0;
        for (std::size_t k = 0; k < D; ++k) {
            const double x = p.features[t * D + k];
            // Scaling by sqrt(phi) once puts the across-class variance into rho, so the two matrix
            // products in the loop need no phi factor of their own.
            rho[t * D + k] = x * std::sqrt(phi[k]);
            squares += x * x;
        }
        // The log density of the row under a standard normal. It is the same for every speaker, so
        // it cancels in the softmax and affects only the evidence in l.
        G[t] = -0.5 * (static_cast<double>(D) * logTwoPi + squares);
    }

    const double ratio = p.Fa / p.Fb;
    const std::vector<double> ones(T, 1.0);
    std::vector<double> counts(S), invL(S * D), alpha(S * D), Q(S), logp(T * S), lpi(S), l(T);
    // With a maxIterations of 0 the result is the smoothed start with uniform weights and no
    // elbos.
    for (std::int64_t i = 0; i < p.maxIterations; ++i) {
        // Multiplying the transposed gamma by ones sums its columns, which gives each speaker's
        // soft frame count.
        blas::gemv(blas::Transpose::yes, t32, s32, 1.0, out.gamma.data(), s32, ones.data(), 0.0, counts.data());
        for (std::size_t s = 0; s < S; ++s)
            for (std::size_t k = 0; k < D; ++k) {
                // L is the posterior precision of one speaker dimension, the 1 coming from the
                // unit prior. With ratio 0.5, a count of 10 and phi 2 it is 11, so the variance is
                // 1/11; a speaker without frames keeps variance 1.
                const double L = (ratio * counts[s]) * phi[k] + 1.0;
                invL[s * D + k] = L <= varianceFloor ? 1e12 : 1.0 / L;
            }
        blas::gemm(blas::DoubleGemmArguments{blas::Transpose::yes, blas::Transpose::no, s32, d32, t32, 1.0,
                                             out.gamma.data(), s32, rho.data(), d32, 0.0, alpha.data(), d32});
        // alpha holds the gamma-weighted sums of rho at this point; scaling by the variance and
        // the ratio turns them into the posterior means of the speakers.
        for (std::size_t e = 0; e < S * D; ++e)
            alpha[e] = (alpha[e] * invL[e]) * ratio;
        for (std::size_t s = 0; s < S; ++s) {
            double q = 0;
            // Variance plus squared mean is the expected square of the speaker variable, so Q is
            // the expected quadratic term of the log likelihood, halved where it is used.
            for (std::size_t k = 0; k < D; ++k)
                q += (invL[s * D + k] + alpha[s * D + k] * alpha[s * D + k]) * phi[k];
            Q[s] = q;
        }
        blas::gemm(blas::DoubleGemmArguments{blas::Transpose::no, blas::Transpose::yes, t32, s32, d32, 1.0, rho.data(),
                                             d32, alpha.data(), d32, 0.0, logp.data(), s32});
        // These are the weights of the previous pass, since pi is updated only after gamma. The
        // floor keeps the log finite for a weight that has dropped to 0: log 1e-8 is about -18.4.
        for (std::size_t s = 0; s < S; ++s)
            lpi[s] = std::log(std::max(out.pi[s], weightFloor));
        for (std::size_t t = 0; t < T; ++t) {
            double* q = logp.data() + t * S;
            for (std::size_t s = 0; s < S; ++s)
                q[s] = p.Fa * (q[s] - 0.5 * Q[s] + G[t]) + lpi[s];
            // The softmax turns the scores into responsibilities in place and returns the frame's
            // log evidence, which the bound below sums up.
            l[t] = softmaxInPlace(q, S);
            std::copy(q, q + S, out.gamma.data() + t * S);
        }
        // The new weights are the column sums of the new gamma, scaled to sum 1.
        blas::gemv(blas::Transpose::yes, t32, s32, 1.0, out.gamma.data(), s32, ones.data(), 0.0, out.pi.data());
        normalizeRow(out.pi.data(), S);

        // The penalty for speaker models that move away from the prior. An entry still at the
        // prior, with invL 1 and alpha 0, adds 1 + 0 - 1 - 0 = 0.
        double regulariser = static_cast<double>(S * D);
        for (std::size_t e = 0; e < S * D; ++e)
            regulariser += std::log(invL[e]) - invL[e] - alpha[e] * alpha[e];
        const double elbo = std::accumulate(l.begin(), l.end(), 0.0) + (p.Fb * 0.5) * regulariser;
        // The first pass has no earlier bound, so i >= 1 must be tested before elbos.back() is
        // read. A NaN bound never counts as settled, and the loop then runs to maxIterations.
        const bool settled = i >= 1 && std::abs(elbo - out.elbos.back()) < p.epsilon;
        out.elbos.push_back(elbo);
        if (settled) break;
    }
    return out;
}

VBxOutput VBxClustering::applyConstraints(VBxOutput output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                          const std::optional<SpeakerCountConstraints>& constraints) {
    if (!constraints) return output;
    const std::int64_t assigned = output.assignedClusterCount();
    const std::int64_t lo = constraints->minSpeakers, hi = constraints->maxSpeakers;
    const auto inside = [&](std::int64_t count) { return count >= lo && count <= hi; };
    // An assigned count outside the bounds decides at once; one inside still has to pass the count
    // by weights. With bounds 2 to 4, 3 assigned columns and 6 active weights, judged is 6 and the
    // target 4.
    const std::int64_t judged = inside(assigned) ? output.activeClusterCount() : assigned;
    if (inside(judged)) return output;
    const std::int64_t target = judged < lo ? lo : hi;
    AppLogger("OfflineVBx")
        .info("Speaker count " + std::to_string(judged) + " outside bounds [" + std::to_string(lo) + ", " +
              std::to_string(hi) + "]; re-clustering to " + std::to_string(target));
    auto kmeans = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, target, 100, 10, 0);
    // Only the hard clusters, centroids and counts are replaced. gamma, pi and elbos still
    // describe the refinement, so their column count can differ from numClusters.
    output.hardClusters = {std::move(kmeans.clusters)};
    output.centroids = std::move(kmeans.centroids);
    output.numClusters = target;
    output.wasAdjusted = true;
    output.originalClusterCount = judged;
    return output;
}

} // namespace norvox
