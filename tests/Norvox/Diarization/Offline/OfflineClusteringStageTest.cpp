/*
 * Runs the steps of OfflineClusteringStage one by one as static functions, then the whole cluster
 * call on small hand-made input. Centroids come from the VBx output or from labels, embeddings are
 * scored against them by cosine, and the assignments go into a grid of chunks and speaker slots,
 * where -2 marks an empty place. The helpers build on each other: direction gives a vector, timed
 * places it in a chunk, and prepared wraps the list for cluster.
 */
#include "Norvox/Diarization/Offline/OfflineClusteringStage.hpp"

#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using Rows = OfflineClusteringStage::Rows;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A 256-value embedding pointing along axis `axis`, slightly tilted by `tilt` along axis 255.
std::vector<float> direction(std::size_t axis, float tilt = 0) {
    std::vector<float> values(256, 0.0f);
    values[axis] = 1.0f;
    // Axis 255 lies outside the first 128 values that timed copies into rho128, so a tilt changes
    // how close an embedding is to a centroid but not its PLDA features.
    values[255] += tilt;
    return values;
}

// The embedding may be empty or shorter than 128 values; rho128 then gets what there is. It is
// moved into the result last, after rho128 has been read from it.
TimedEmbedding timed(std::int64_t chunk, std::int64_t slot, std::vector<float> embedding) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = slot;
    e.startTime = static_cast<double>(chunk) * 2.0;
    e.endTime = e.startTime + 1.0;
    // PLDA features of a well separated speaker: the first half, scaled up.
    e.rho128.assign(embedding.begin(),
                    embedding.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(128, embedding.size())));
    for (auto& x : e.rho128)
        x *= 30;
    e.embedding256 = std::move(embedding);
    return e;
}

PreparedDiarization prepared(std::vector<TimedEmbedding> embeddings, std::int64_t chunks) {
    PreparedDiarization p;
    p.segmentation.numChunks = chunks;
    p.segmentation.numFrames = 10;
    p.segmentation.frameDuration = 0.1;
    p.timedEmbeddings = std::move(embeddings);
    return p;
}

OfflineDiarizerModels psiOnly() {
    OfflineDiarizerModels models;
    // One value for each of the 128 features in rho128.
    models.pldaPsi.assign(128, 1.0);
    return models;
}

// The assignment of every embedding, read from the public chunk embeddings ("S" + assignment + 1).
std::vector<std::string> assignedSpeakers(const DiarizationResult& result) {
    // Valid only for a result made with exposeChunkEmbeddings set, as the optional list is
    // dereferenced here. An embedding without a cluster, -2, reads "S-1".
    std::vector<std::string> speakers;
    for (const auto& chunk : *result.chunkEmbeddings)
        speakers.push_back(chunk.speakerId);
    return speakers;
}

TEST(OfflineClusteringStageTest, CentroidsFollowTheActiveClustersOfTheVBxOutput) {
    const Rows training{{1, 0}, {0, 1}, {3, 3}};
    VBxOutput vbx;
    vbx.pi = {0.6, 0.0, 0.4};
    // The last row lacks the third column: it weighs nothing there.
    vbx.gamma = {{1.0, 0.0, 0.0}, {0.5, 0.0, 0.5}, {0.0, 1.0}};
    // Cluster 1 has a weight of 0 and is dropped, so cluster 2 becomes centroid 1. Centroid 0 is
    // the gamma-weighted mean (1 * {1, 0} + 0.5 * {0, 1}) / 1.5. Centroid 1 is the row {0, 1}
    // alone, since {3, 3} has no weight in the third column.
    const auto result = OfflineClusteringStage::computeCentroids(training, vbx, {0, 1, 2});
    EXPECT_EQ(result.mapping, (std::map<std::int64_t, std::int64_t>{{0, 0}, {2, 1}}));
    ASSERT_EQ(result.centroids.size(), 2u);
    EXPECT_NEAR(result.centroids[0][0], 1.0 / 1.5, 1e-12);
    EXPECT_NEAR(result.centroids[0][1], 0.5 / 1.5, 1e-12);
    EXPECT_EQ(result.centroids[1], (std::vector<double>{0.0, 1.0}));

    // An adjusted output brings its own centroids; without responsibilities the labels decide.
    vbx.wasAdjusted = true;
    vbx.centroids = {{9, 9}};
    EXPECT_EQ(OfflineClusteringStage::computeCentroids(training, vbx, {0, 1, 2}).centroids, vbx.centroids);
    // Labels are numbered in ascending order: label 1 keeps {0, 1}, and label 4 averages {1, 0}
    // and {3, 3} to {2, 1.5}.
    const auto byLabels = OfflineClusteringStage::computeCentroids(training, VBxOutput{}, {4, 1, 4});
    EXPECT_EQ(byLabels.centroids, (Rows{{0, 1}, {2, 1.5}}));
    EXPECT_EQ(byLabels.mapping, (std::map<std::int64_t, std::int64_t>{{1, 0}, {4, 1}}));
    // Two labels do not match three rows, which gives no centroids. The fallback is one centroid,
    // the mean of the rows.
    EXPECT_TRUE(OfflineClusteringStage::computeCentroidsFromClusters(training, {0, 1}).centroids.empty());
    EXPECT_EQ(OfflineClusteringStage::computeFallbackCentroids(training), (Rows{{4.0 / 3, 4.0 / 3}}));
}

TEST(OfflineClusteringStageTest, NearestCentroidTakesTheLowerIndexOnTies) {
    const Rows centroids{{1, 0}, {1, 0}, {0, 1}};
    // Centroids 0 and 1 are equal, so {2, 0} ties and goes to 0. A NaN or empty embedding also
    // ends at 0, and so do embeddings that meet no centroids.
    EXPECT_EQ(OfflineClusteringStage::assignEmbeddings({{2, 0}, {0, 5}, {nan, 1}, {}}, centroids),
              (std::vector<std::int64_t>{0, 2, 0, 0}));
    EXPECT_EQ(OfflineClusteringStage::assignEmbeddings({{1, 1}, {2, 2}}, {}), (std::vector<std::int64_t>{0, 0}));
    // {3, 4} has length 5, hence 3 / 5 = 0.6. A centroid of length zero scores 0, and so does an
    // embedding whose width differs from the centroids'.
    const auto scores = OfflineClusteringStage::centroidScores({{3, 4}, {1, 2, 3}}, {{1, 0}, {0, 0}});
    ASSERT_EQ(scores.size(), 2u);
    EXPECT_NEAR(scores[0][0], 0.6, 1e-15);
    EXPECT_EQ(scores[0][1], 0.0);
    EXPECT_EQ(scores[1], (std::vector<double>{0.0, 0.0}));
}

TEST(OfflineClusteringStageTest, ChunkAssignmentsSkipWhatLiesOutsideTheGrid) {
    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numSpeakers = 3;
    const std::vector<TimedEmbedding> embeddings{timed(0, 0, {}), timed(1, 2, {}), timed(2, 0, {}),
                                                 timed(1, 3, {}), timed(0, 1, {}), timed(1, 2, {})};
    // Assignments pair with the embeddings by position, so the second (1, 2) replaces cluster 0
    // with cluster 1.
    const auto rows = OfflineClusteringStage::buildChunkAssignments(segmentation, embeddings, {1, 0, 1, 1, 5, 1}, 2);
    // Chunk 2 and slot 3 do not exist, cluster 5 neither; the later (1, 2) wins.
    EXPECT_EQ(rows, (std::vector<std::vector<std::int64_t>>{{1, -2, -2}, {-2, -2, 1}}));
}

TEST(OfflineClusteringStageTest, PostProcessingIsTheWallTimeTheStepsLeave) {
    PreparedDiarization p;
    p.prepareWallSeconds = 4;
    p.segmentationSeconds = 3;
    p.embeddingExtractionSeconds = 3.5;
    p.audioLoadingSeconds = 0.25;
    // The rest is 4 + 1.0 - (3 + 3.5 + 0.4) = -1.9, held at 0, since overlapping steps can add up
    // to more than the wall time. With 8 s of preparation it is 2.1. Audio loading counts towards
    // the processing total but not towards inference.
    const auto timings = OfflineClusteringStage::timings(p, 2.0, 0.4, 1.0);
    EXPECT_EQ(timings.postProcessingSeconds, 0);
    EXPECT_NEAR(timings.totalInferenceSeconds, 6.9, 1e-12);
    EXPECT_NEAR(timings.totalProcessingSeconds, 2.0 + 0.25 + 6.9, 1e-12);
    p.prepareWallSeconds = 8;
    EXPECT_NEAR(OfflineClusteringStage::timings(p, 0, 0.4, 1.0).postProcessingSeconds, 2.1, 1e-12);
}

TEST(OfflineClusteringStageTest, NonFiniteEmbeddingsStayOutOfTraining) {
    testsupport::LogCapture log;
    // The NaN on axis 7 reaches rho128 as well. The broken embedding is left out of training but
    // still gets a speaker.
    auto broken = direction(0);
    broken[7] = std::numeric_limits<float>::quiet_NaN();
    OfflineDiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    const OfflineClusteringStage stage(config, platform::files::FileSystem::standard());
    const auto result = stage.cluster(prepared({timed(0, 0, direction(1)), timed(1, 0, broken)}, 2), psiOnly());
    EXPECT_TRUE(log.contains("Clustering will use 1/2 embeddings (NaN filtered)"));
    EXPECT_EQ(assignedSpeakers(result), (std::vector<std::string>{"S1", "S1"}));

    log.clear();
    // With no finite embedding left the whole set is used, hence 2/2. An empty list throws
    // instead.
    stage.cluster(prepared({timed(0, 0, broken), timed(1, 0, broken)}, 2), psiOnly());
    EXPECT_TRUE(log.contains("Clustering will use 2/2 embeddings (NaN filtered)"));
    EXPECT_THROW(stage.cluster(prepared({}, 1), psiOnly()), OfflineDiarizationError);
}

TEST(OfflineClusteringStageTest, OneChunkNeverGivesTwoOfItsSpeakersOneCluster) {
    OfflineDiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    // Two speakers (axes 0 and 1) over four chunks; chunk 0 holds three embeddings.
    const std::vector<TimedEmbedding> embeddings{
        timed(0, 0, direction(0)),        timed(0, 1, direction(1)),        timed(0, 2, direction(0, 0.2f)),
        timed(1, 0, direction(0, 0.05f)), timed(1, 1, direction(1, 0.05f)), timed(2, 0, direction(1, 0.1f)),
        timed(3, 0, direction(0, 0.1f)),
    };
    // Two clusters meet three slots in chunk 0, so one slot has to stay without a cluster.
    auto constrained = OfflineClusteringStage(config, platform::files::FileSystem::standard())
                           .cluster(prepared(embeddings, 4), psiOnly());
    const auto speakers = assignedSpeakers(constrained);
    ASSERT_EQ(speakers.size(), 7u);
    // The third of chunk 0 scores lowest for the cluster its slot 0 holds already.
    EXPECT_EQ(std::vector<std::string>(speakers.begin(), speakers.begin() + 3),
              (std::vector<std::string>{"S1", "S2", "S-1"}));

    // Without the constraint an embedding takes its best cluster, even one that another slot of
    // its chunk holds.
    config.clustering.constrainedAssignment = false;
    const auto nearest = assignedSpeakers(OfflineClusteringStage(config, platform::files::FileSystem::standard())
                                              .cluster(prepared(embeddings, 4), psiOnly()));
    EXPECT_EQ(nearest[2], "S1");
}

TEST(OfflineClusteringStageTest, AFailedExportDropsTheResult) {
    testsupport::TempHome home;
    OfflineDiarizerConfig config;
    // The directory `missing` is not there and is not created, so the write fails and the
    // exception leaves cluster in place of a result. The second run, with the same input and an
    // existing directory, shows that the path was the cause.
    config.exportSettings.embeddingsPath = (home.path() / "missing/embeddings.json").string();
    const auto embeddings = prepared({timed(0, 0, direction(0)), timed(1, 0, direction(1))}, 2);
    EXPECT_ANY_THROW(
        OfflineClusteringStage(config, platform::files::FileSystem::standard()).cluster(embeddings, psiOnly()));
    config.exportSettings.embeddingsPath = (home.path() / "embeddings.json").string();
    OfflineClusteringStage(config, platform::files::FileSystem::standard()).cluster(embeddings, psiOnly());
    EXPECT_TRUE(std::filesystem::exists(home.path() / "embeddings.json"));
}

} // namespace
} // namespace norvox
