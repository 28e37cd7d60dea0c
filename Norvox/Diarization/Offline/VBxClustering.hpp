#pragma once

#include "Norvox/Diarization/Offline/OfflineDiarizerConfig.hpp"
#include "Norvox/Diarization/Offline/VBxOutput.hpp"
#include "Norvox/Diarization/SpeakerCountConstraints.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace norvox {

// Variational-Bayes refinement of the agglomerative warm start over the PLDA rho features: a
// mixture of speaker models with mixture weights (no speaker transitions), started from a
// smoothed one-hot assignment and iterated until the evidence lower bound settles; and the step
// that holds a result to speaker-count bounds by re-clustering with k-means. A value; calls are
// independent and run on the caller's thread, so one instance may serve several threads.
class VBxClustering {
public:
    // The smoothing applied to the one-hot warm start before the first iteration.
    static constexpr double initSmoothing = 7.0;

    // psi, the PLDA across-class variances, serves as phi; one value per rho dimension.
    VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger = AppLogger("OfflineVBx"));

    // Never throws: no rows or empty rows give the empty output (the latter with an error log);
    // a psi of another length than the rows falls back to unit variances; counts outside the
    // 32-bit range of the matrix routines give the unsmoothed warm start with uniform weights.
    // Warm-start ids outside [0, S) are clamped into it, S being the number of distinct ids.
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<std::int64_t>& initialClusters) const;

    // The output unchanged without bounds or when its speaker count lies within them; else the
    // k-means clustering of the training embeddings to the nearer bound (wasAdjusted set).
    static VBxOutput applyConstraints(VBxOutput output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                      const std::optional<SpeakerCountConstraints>& constraints);

private:
    struct Problem;
    struct Solution;

    static Solution runVBx(const Problem& problem);

    OfflineDiarizerConfig config_;
    std::vector<double> psi_;
    AppLogger logger_;
};

} // namespace norvox
