/*
 * Groups the embeddings of a prepared recording by speaker and turns the groups into timed
 * segments. cluster() drives the work: it trains on the finite embeddings, derives centroids from
 * the refined clusters, and then assigns every embedding, finite or not, to a centroid. The
 * assignments become a table of chunk by speaker slot, from which the segments are rebuilt.
 * Parallel lists tie the steps together: position i in the features, rho rows, chunk indices and
 * assignments refers to the same timed embedding, so none of them may be filtered or reordered
 * alone.
 */
#include "Norvox/Diarization/Offline/OfflineClusteringStage.hpp"

#include "Norvox/Diarization/AHCClustering.hpp"
#include "Norvox/Diarization/ConstrainedClusterAssignment.hpp"
#include "Norvox/Diarization/DiarizerTiming.hpp"
#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Norvox/Diarization/Offline/OfflineEmbeddingExport.hpp"
#include "Norvox/Diarization/Offline/OfflineEmbeddingExtractor.hpp"
#include "Norvox/Diarization/Offline/OfflineReconstruction.hpp"
#include "Norvox/Diarization/Offline/VBxClustering.hpp"
#include "Norvox/Diarization/SpeakerCountConstraints.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

namespace norvox {
namespace {

using Rows = OfflineClusteringStage::Rows;
using Clock = std::chrono::steady_clock;

// y += a * x over the common length.
void addScaled(std::vector<double>& y, double a, const std::vector<double>& x) {
    // The loop runs to the length of y, so x must be at least as long. The centroid code skips
    // rows of another length before it calls this.
    for (std::size_t i = 0; i < y.size(); ++i)
        y[i] += a * x[i];
}

void scale(std::vector<double>& values, double factor) {
    for (auto& v : values)
        v *= factor;
}

// The row divided by its norm when that is positive; else the row as it is.
std::vector<double> normalized(const std::vector<double>& row) {
    const double squares = std::inner_product(row.begin(), row.end(), row.begin(), 0.0);
    // The comparison is negated so that a NaN sum also returns the row unchanged. A zero row stays
    // zero and later scores 0 instead of dividing by zero. For (3, 4) the sum is 25 and the result
    // (0.6, 0.8).
    if (row.empty() || !(squares > 0)) return row;
    auto unit = row;
    scale(unit, 1.0 / std::sqrt(squares));
    return unit;
}

std::vector<double> widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

// Copies the rows at the given positions, in that order; each position must be a valid index.
// Calling it with the same positions for features and rho keeps the two training lists aligned.
Rows pick(const Rows& rows, const std::vector<std::size_t>& positions) {
    Rows picked;
    picked.reserve(positions.size());
    for (const auto p : positions)
        picked.push_back(rows[p]);
    return picked;
}

// Counts each label for the debug log, in increasing label order: {0, 1, 0} gives "[0: 2, 1: 1]".
std::string assignmentHistogram(const std::vector<std::int64_t>& assignments) {
    std::map<std::int64_t, std::int64_t> counts;
    for (const auto a : assignments)
        ++counts[a];
    std::string text = "[";
    // The text is longer than its opening bracket once an entry has been written, which is when a
    // comma is needed.
    for (const auto& [value, count] : counts)
        text += (text.size() > 1 ? ", " : "") + std::to_string(value) + ": " + std::to_string(count);
    return text + "]";
}

} // namespace

OfflineClusteringStage::OfflineClusteringStage(OfflineDiarizerConfig config, platform::files::FileSystem& files,
                                               AppLogger logger)
    : config_(std::move(config)), files_(files), logger_(std::move(logger)) {}

DiarizationResult OfflineClusteringStage::cluster(const PreparedDiarization& prepared,
                                                  const OfflineDiarizerModels& models) const {
    // Two clocks run here. This one covers the whole stage, reconstruction and export included,
    // while clusteringStart covers only the steps from the training selection to the chunk table.
    // timings() needs both to work out what is left for post-processing.
    const auto stageStart = Clock::now();
    const auto& timed = prepared.timedEmbeddings;
    if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();

    Rows features, rho;
    std::vector<std::int64_t> chunkIndices;
    for (const auto& embedding : timed) {
        features.push_back(widened(embedding.embedding256));
        rho.push_back(embedding.rho128);
        chunkIndices.push_back(embedding.chunkIndex);
    }
    const auto clusteringStart = Clock::now();
    // Only finite embeddings train the clusters, because one NaN in a weighted sum would spoil a
    // whole centroid. The others come back in at assign(), which gets the full feature list.
    const auto training = selectTrainingEmbeddings(timed);
    const Rows trainingEmbeddings = pick(features, training);
    const Rows trainingRho = pick(rho, training);
    logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(timed.size()) +
                  " embeddings (NaN filtered)");

    std::vector<std::int64_t> initialClusters;
    // The agglomerative step runs from two embeddings up; a single one is simply labelled cluster
    // 0.
    if (trainingEmbeddings.size() >= 2) {
        initialClusters = AHCClustering{}.cluster(trainingEmbeddings, config_.clustering.threshold);
    } else if (trainingEmbeddings.size() == 1) {
        initialClusters = {0};
    }
    const VBxOutput vbx = clusterTraining(trainingEmbeddings, trainingRho, initialClusters, models.pldaPsi);

    Rows centroids = computeCentroids(trainingEmbeddings, vbx, initialClusters).centroids;
    // When no centroid could be derived, the mean of all features serves as the only one, and
    // every embedding then falls to index 0.
    if (centroids.empty()) centroids = computeFallbackCentroids(features);
    const auto assignments = assign(features, centroids, vbx, chunkIndices);
    // The centroid count is the exclusive upper limit for valid cluster numbers in the table.
    const auto chunkAssignments =
        buildChunkAssignments(prepared.segmentation, timed, assignments, static_cast<std::int64_t>(centroids.size()));
    const double clusteringSeconds = DiarizerTiming::secondsSince(clusteringStart);
    logger_.debug(assignments.empty()
                      ? "Clustering completed in " + describeDouble(clusteringSeconds) + "s with no assignments"
                      : "Clustering completed in " + describeDouble(clusteringSeconds) + "s with " +
                            std::to_string(centroids.size()) +
                            " centroids (assignment histogram: " + assignmentHistogram(assignments) + ")");

    OfflineReconstruction::SpanEmbedder spanEmbedder;
    // Re-embedding needs the switch, at least one centroid to compare with and the audio itself.
    // If one is missing, spanEmbedder stays empty.
    if (config_.zeroVoteReembed.enabled && !centroids.empty() && prepared.audioSource) {
        auto extractor = std::make_shared<OfflineEmbeddingExtractor>(
            models.fbankModel, models.embeddingModel, PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
        // The callback captures the extractor through a shared pointer, so copies of the callback
        // use one extractor, and it holds its own copy of the audio source handle.
        spanEmbedder = [extractor, source = prepared.audioSource](double start,
                                                                  double end) -> std::optional<std::vector<float>> {
            // A span that cannot be embedded yields no value, so one failed span does not end the
            // whole reconstruction.
            try {
                return extractor->embedSpan(*source, start, end);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
    }
    const OfflineReconstruction reconstruction(config_);
    DiarizationResult result;
    result.segments = reconstruction.buildSegments(prepared.segmentation, chunkAssignments, centroids, spanEmbedder);
    // The speaker database is built from the finished segments, so this has to follow
    // buildSegments.
    result.speakerDatabase = reconstruction.buildSpeakerDatabase(result.segments);

    // The export receives all timed embeddings with their assignments, not just the training ones.
    // An exception from it leaves cluster() before the result is returned.
    if (const auto& path = config_.exportSettings.embeddingsPath)
        OfflineEmbeddingExport::exportEmbeddings(timed, assignments, *path, logger_, files_);
    if (config_.exposeChunkEmbeddings)
        result.chunkEmbeddings = OfflineEmbeddingExport::buildPublicChunkEmbeddings(timed, assignments, logger_);
    result.timings =
        timings(prepared, models.compilationDuration, clusteringSeconds, DiarizerTiming::secondsSince(stageStart));
    return result;
}

// Refines the first labels with VBx and then applies the speaker-count bounds. The rho rows drive
// the refinement, while applyConstraints is given the matching training embeddings.
VBxOutput OfflineClusteringStage::clusterTraining(const Rows& trainingEmbeddings, const Rows& trainingRho,
                                                  const std::vector<std::int64_t>& initialClusters,
                                                  const std::vector<double>& psi) const {
    // Without rho rows or labels there is nothing to refine, so the labels pass through as they
    // are. The cluster count is then the highest label plus one: {0, 2, 1} gives 3, and no labels
    // give 0.
    if (trainingRho.empty() || initialClusters.empty()) {
        VBxOutput plain;
        plain.hardClusters = {initialClusters};
        plain.numClusters =
            initialClusters.empty() ? 0 : *std::max_element(initialClusters.begin(), initialClusters.end()) + 1;
        return plain;
    }
    const auto& c = config_.clustering;
    std::optional<SpeakerCountConstraints> bounds;
    // One setting of the three is enough to resolve bounds, with the number of training embeddings
    // passed along. With none set, bounds stays empty.
    if (c.numSpeakers || c.minSpeakers || c.maxSpeakers)
        bounds = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(trainingEmbeddings.size()), c.numSpeakers,
                                                  c.minSpeakers, c.maxSpeakers);
    const VBxClustering vbx(config_, psi);
    return VBxClustering::applyConstraints(vbx.refine(trainingRho, initialClusters), trainingEmbeddings, bounds);
}

std::vector<std::int64_t> OfflineClusteringStage::assign(const Rows& embeddingFeatures, const Rows& centroids,
                                                         const VBxOutput& vbx,
                                                         const std::vector<std::int64_t>& chunkIndices) const {
    // The nearest centroid is used when the constraint is switched off, when the speaker-count
    // adjustment has replaced the clusters, or when there are fewer than two centroids to choose
    // between. Otherwise the chunk indices let the assignment treat the speakers of one chunk
    // together.
    if (!config_.clustering.constrainedAssignment || vbx.wasAdjusted || centroids.size() < 2)
        return assignEmbeddings(embeddingFeatures, centroids);
    return ConstrainedClusterAssignment::assign(centroidScores(embeddingFeatures, centroids), chunkIndices);
}

std::vector<std::size_t>
OfflineClusteringStage::selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& values = timedEmbeddings[i].embedding256;
        // An embedding without values passes too, since all_of holds for an empty range.
        if (std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) positions.push_back(i);
    }
    // If no embedding is entirely finite, all are taken, so the selection is empty only when the
    // input is. With finite rows at 0 and 2 of three, the result is {0, 2}.
    if (positions.empty()) {
        positions.resize(timedEmbeddings.size());
        std::iota(positions.begin(), positions.end(), 0);
    }
    return positions;
}

OfflineClusteringStage::Centroids
OfflineClusteringStage::computeCentroids(const Rows& trainingEmbeddings, const VBxOutput& vbxOutput,
                                         const std::vector<std::int64_t>& initialClusters) {
    if (trainingEmbeddings.empty()) return {};
    const std::size_t dimension = trainingEmbeddings.front().size();
    Centroids result;
    // Centroids from a speaker-count adjustment are already final, so they are taken over in order
    // and each cluster maps to its own index.
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) {
        result.centroids = vbxOutput.centroids;
        for (std::size_t i = 0; i < result.centroids.size(); ++i)
            result.mapping[static_cast<std::int64_t>(i)] = static_cast<std::int64_t>(i);
        return result;
    }
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        // Responsibility row i belongs to training embedding i; the smaller count keeps both
        // lookups in range.
        const std::size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
        for (std::size_t k = 0; k < vbxOutput.pi.size(); ++k) {
            // Clusters whose weight is not above the limit are dropped, and so is a NaN weight.
            // The mapping closes the gaps: if clusters 0 and 2 are active and 1 is not, it becomes
            // {0: 0, 2: 1}.
            if (!(vbxOutput.pi[k] > VBxOutput::activeClusterEpsilon)) continue;
            result.mapping[static_cast<std::int64_t>(k)] = static_cast<std::int64_t>(result.centroids.size());
            std::vector<double> sum(dimension, 0.0);
            double total = 0;
            for (std::size_t i = 0; i < rows; ++i) {
                const auto& row = vbxOutput.gamma[i];
                const double w = k < row.size() ? row[k] : 0.0;
                // A skipped row adds neither to the sum nor to the total, so the mean stays
                // correctly weighted.
                if (!(w > 0) || trainingEmbeddings[i].size() != dimension) continue;
                addScaled(sum, w, trainingEmbeddings[i]);
                total += w;
            }
            // Values 2 and 4 with weights 0.5 and 1.5 give (1 + 6) / 2 = 3.5. A cluster without
            // usable weight keeps a zero centroid, so the indices in the mapping still hold.
            if (total > 0) scale(sum, 1.0 / total);
            result.centroids.push_back(std::move(sum));
        }
        // Mapping and centroids grow together, so with no active cluster both are still empty and
        // the first labels take over.
        if (!result.centroids.empty()) return result;
    }
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

OfflineClusteringStage::Centroids
OfflineClusteringStage::computeCentroidsFromClusters(const Rows& embeddings,
                                                     const std::vector<std::int64_t>& clusters) {
    if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
    const std::size_t dimension = embeddings.front().size();
    // The ordered map decides the centroid indices: labels {5, 2, 5} give the mapping {2: 0, 5:
    // 1}.
    std::map<std::int64_t, std::pair<std::vector<double>, std::int64_t>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        if (embeddings[i].size() != dimension) continue;
        // The first row of a label creates a zero sum with count 0; later rows find the same
        // entry. Each entry is counted right after it is created, so the division below never
        // meets a zero count.
        auto& [sum, count] = sums.try_emplace(clusters[i], std::vector<double>(dimension, 0.0), 0).first->second;
        addScaled(sum, 1.0, embeddings[i]);
        ++count;
    }
    Centroids result;
    for (auto& [label, entry] : sums) {
        result.mapping[label] = static_cast<std::int64_t>(result.centroids.size());
        scale(entry.first, 1.0 / static_cast<double>(entry.second));
        result.centroids.push_back(std::move(entry.first));
    }
    return result;
}

Rows OfflineClusteringStage::computeFallbackCentroids(const Rows& rows) {
    if (rows.empty()) return {};
    const std::size_t dimension = rows.front().size();
    std::vector<double> mean(dimension, 0.0);
    std::size_t used = 0;
    for (const auto& row : rows) {
        if (row.size() != dimension) continue;
        addScaled(mean, 1.0, row);
        ++used;
    }
    // The first row matches its own length, so used is at least 1 here.
    scale(mean, 1.0 / static_cast<double>(used));
    return {std::move(mean)};
}

// Normalises both sides so that a plain dot product is the cosine: (3, 4) against (1, 0) gives
// 0.6. The centroids are normalised once, ahead of the loop over the embeddings.
Rows OfflineClusteringStage::centroidScores(const Rows& embeddingFeatures, const Rows& centroids) {
    Rows units;
    units.reserve(centroids.size());
    for (const auto& centroid : centroids)
        units.push_back(normalized(centroid));
    Rows scores;
    scores.reserve(embeddingFeatures.size());
    for (const auto& embedding : embeddingFeatures) {
        const auto unit = normalized(embedding);
        // Scores start at 0, which remains where the lengths differ or the embedding is empty.
        auto& row = scores.emplace_back(units.size(), 0.0);
        for (std::size_t c = 0; c < units.size(); ++c)
            if (!unit.empty() && unit.size() == units[c].size())
                row[c] = std::inner_product(unit.begin(), unit.end(), units[c].begin(), 0.0);
    }
    return scores;
}

std::vector<std::int64_t> OfflineClusteringStage::assignEmbeddings(const Rows& embeddingFeatures,
                                                                   const Rows& centroids) {
    if (centroids.empty()) return std::vector<std::int64_t>(embeddingFeatures.size(), 0);
    std::vector<std::int64_t> assignments;
    assignments.reserve(embeddingFeatures.size());
    for (const auto& row : centroidScores(embeddingFeatures, centroids)) {
        // Starting below every finite score lets a negative one win: {-0.5, -0.1} picks index 1.
        // The strict comparison keeps the first of equal scores, and a row of NaN scores never
        // passes it and stays at 0.
        double best = -std::numeric_limits<double>::infinity();
        std::int64_t chosen = 0;
        for (std::size_t c = 0; c < row.size(); ++c)
            if (row[c] > best) {
                best = row[c];
                chosen = static_cast<std::int64_t>(c);
            }
        assignments.push_back(chosen);
    }
    return assignments;
}

std::vector<std::vector<std::int64_t>>
OfflineClusteringStage::buildChunkAssignments(const SegmentationOutput& segmentation,
                                              const std::vector<TimedEmbedding>& timedEmbeddings,
                                              const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
    // Negative counts are raised to 0 before the casts, which would otherwise turn them into huge
    // sizes.
    const auto chunks = std::max<std::int64_t>(0, segmentation.numChunks);
    const auto slots = std::max<std::int64_t>(0, segmentation.numSpeakers);
    std::vector<std::vector<std::int64_t>> rows(static_cast<std::size_t>(chunks),
                                                std::vector<std::int64_t>(static_cast<std::size_t>(slots), -2));
    for (std::size_t i = 0; i < std::min(timedEmbeddings.size(), assignments.size()); ++i) {
        const auto chunk = timedEmbeddings[i].chunkIndex, slot = timedEmbeddings[i].speakerIndex;
        const auto cluster = assignments[i];
        // An entry outside the table or with an unknown cluster is skipped, so its slot keeps -2.
        // With 2 chunks of 3 slots, cluster 0 for chunk 1, slot 2 gives {-2, -2, -2} and {-2, -2,
        // 0}. If two embeddings share a slot, the later one wins.
        if (chunk < 0 || chunk >= chunks || slot < 0 || slot >= slots || cluster < 0 || cluster >= clusterCount)
            continue;
        rows[static_cast<std::size_t>(chunk)][static_cast<std::size_t>(slot)] = cluster;
    }
    return rows;
}

PipelineTimings OfflineClusteringStage::timings(const PreparedDiarization& prepared, double modelCompilationSeconds,
                                                double clusteringSeconds, double stageWallSeconds) {
    // With 10 s of preparation, 2 s in this stage, 4 s of segmentation, 5 s of embedding and 1 s
    // of clustering, 2 s remain. The steps are measured separately and may add up to more than the
    // wall time, hence the floor at 0.
    const double postProcessing =
        std::max(0.0, prepared.prepareWallSeconds + stageWallSeconds - prepared.segmentationSeconds -
                          prepared.embeddingExtractionSeconds - clusteringSeconds);
    return PipelineTimings(modelCompilationSeconds, prepared.audioLoadingSeconds, prepared.segmentationSeconds,
                           prepared.embeddingExtractionSeconds, clusteringSeconds, postProcessing);
}

} // namespace norvox
