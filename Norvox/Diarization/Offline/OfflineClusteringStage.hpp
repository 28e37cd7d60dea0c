#pragma once

#include "Norvox/Diarization/DiarizationResult.hpp"
#include "Norvox/Diarization/Offline/OfflineDiarizerConfig.hpp"
#include "Norvox/Diarization/Offline/OfflineDiarizerModels.hpp"
#include "Norvox/Diarization/Offline/PreparedDiarization.hpp"
#include "Norvox/Diarization/Offline/VBxOutput.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace norvox {

// The second stage of the whole-file diarizer: decides which embeddings of a prepared recording
// belong to one speaker (agglomerative warm start on the finite embeddings, VBx on their PLDA
// features within the speaker-count bounds, one centroid per speaker, per-chunk one-to-one or
// nearest-centroid assignment) and reconstructs the timed segments, with export, chunk
// embeddings and timings. Holds only settings and the file system the export is written to, so
// one stage may cluster several prepared recordings at once from different threads.
class OfflineClusteringStage {
public:
    using Rows = std::vector<std::vector<double>>;

    struct Centroids {
        Rows centroids;                               // one per speaker cluster
        std::map<std::int64_t, std::int64_t> mapping; // source cluster -> centroid index
    };

    // `files` takes the embeddings export and must outlive the stage.
    OfflineClusteringStage(OfflineDiarizerConfig config, platform::files::FileSystem& files,
                           AppLogger logger = AppLogger("OfflineDiarizer"));

    // Throws OfflineDiarizationError(noSpeechDetected) without embeddings, and the export's
    // errors when an export path is set (the result is then dropped).
    DiarizationResult cluster(const PreparedDiarization& prepared, const OfflineDiarizerModels& models) const;

    // The positions of the embeddings whose values are all finite; every position when none is.
    static std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
    // Centroids of the training embeddings: the k-means ones after an adjustment, else weighted
    // by the responsibilities of the active clusters (a missing gamma column weighs 0), else the
    // means per initial cluster.
    static Centroids computeCentroids(const Rows& trainingEmbeddings, const VBxOutput& vbxOutput,
                                      const std::vector<std::int64_t>& initialClusters);
    // The mean embedding per label, labels in increasing order; none when the counts differ. Rows
    // of another length than the first are left out.
    static Centroids computeCentroidsFromClusters(const Rows& embeddings, const std::vector<std::int64_t>& clusters);
    // One centroid, the mean of all rows of the first row's length; none without rows.
    static Rows computeFallbackCentroids(const Rows& rows);
    // The cosine similarity of every embedding to every centroid (0 for lengths that differ).
    static Rows centroidScores(const Rows& embeddingFeatures, const Rows& centroids);
    // The index of each embedding's most similar centroid, the lower index on ties; 0 without centroids.
    static std::vector<std::int64_t> assignEmbeddings(const Rows& embeddingFeatures, const Rows& centroids);
    // numChunks rows of numSpeakers clusters, -2 where no embedding gave one.
    static std::vector<std::vector<std::int64_t>>
    buildChunkAssignments(const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
                          const std::vector<std::int64_t>& assignments, std::int64_t clusterCount);
    // The result's timings; post-processing is what the two stages' wall time leaves after the
    // three inference steps, at least 0.
    static PipelineTimings timings(const PreparedDiarization& prepared, double modelCompilationSeconds,
                                   double clusteringSeconds, double stageWallSeconds);

private:
    VBxOutput clusterTraining(const Rows& trainingEmbeddings, const Rows& trainingRho,
                              const std::vector<std::int64_t>& initialClusters, const std::vector<double>& psi) const;
    std::vector<std::int64_t> assign(const Rows& embeddingFeatures, const Rows& centroids, const VBxOutput& vbx,
                                     const std::vector<std::int64_t>& chunkIndices) const;

    OfflineDiarizerConfig config_;
    platform::files::FileSystem& files_;
    AppLogger logger_;
};

} // namespace norvox
