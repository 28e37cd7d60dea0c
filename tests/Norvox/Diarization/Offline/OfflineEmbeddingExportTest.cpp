/*
 * Checks the two forms in which embeddings leave the diarizer: a JSON file, and a list of public
 * chunk embeddings. Both pair an embedding with the cluster at the same index, but they treat a
 * missing assignment differently: the file marks that record with -1, while the list comes back
 * empty and a message is logged. The fixture supplies a temporary folder, a log capture and the
 * logger that the exporter writes to.
 */
#include "Norvox/Diarization/Offline/OfflineEmbeddingExport.hpp"

#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Norvox/Diarization/Offline/PreparedDiarization.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

// Frames, times and vectors are fixed, so records differ by chunk and speaker alone. The numbers
// are exact in binary, which lets the tests compare them for equality after a trip through JSON.
TimedEmbedding embedding(std::int64_t chunk, std::int64_t speaker) {
    return {chunk, speaker, 3, 40, {1, 1}, 2.5, 3.25, std::vector<float>(256, 0.5f), std::vector<double>(128, -0.25)};
}

class OfflineEmbeddingExportTest : public ::testing::Test {
protected:
    testsupport::TempHome home;
    testsupport::LogCapture log;
    AppLogger logger{"OfflineDiarizer"};
};

TEST_F(OfflineEmbeddingExportTest, RecordsCarryTheirClusterOrMinusOne) {
    const auto path = home.path() / "embeddings.json";
    // An existing file must be replaced as a whole; leftover text would break the parse below.
    platform::files::writeAtomically(path, "old");
    // Two embeddings but one assignment: index 0 gets cluster 1, and index 1 has no entry and gets
    // -1.
    OfflineEmbeddingExport::exportEmbeddings({embedding(0, 1), embedding(4, 2)}, {1}, path, logger,
                                             platform::files::FileSystem::standard());
    const auto json = platform::Json::parse(platform::files::readText(path));
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["cluster"], 1);
    EXPECT_EQ(json[1]["cluster"], -1);
    EXPECT_EQ(json[1]["chunkIndex"], 4);
    EXPECT_EQ(json[1]["speakerIndex"], 2);
    EXPECT_EQ(json[0]["startTime"], 2.5);
    EXPECT_EQ(json[0]["embedding256"].size(), 256u);
    EXPECT_EQ(json[0]["rho128"][0], -0.25);
    // The record does have frame weights; the export leaves them out.
    EXPECT_FALSE(json[0].contains("frameWeights"));
    std::vector<std::string> keys;
    // The ordered type keeps keys as they stand in the file. The library's default object type
    // sorts them by name and would hide the order.
    const auto ordered = nlohmann::ordered_json::parse(platform::files::readText(path));
    for (const auto& item : ordered[0].items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime",
                                              "endTime", "embedding256", "rho128", "cluster"}));
    EXPECT_TRUE(log.contains("Exported 2 embeddings to " + path.string()));
}

TEST_F(OfflineEmbeddingExportTest, AFailedExportLeavesTheOldFileAndMissingFoldersAlone) {
    const auto path = home.path() / "embeddings.json";
    platform::files::writeAtomically(path, "old");
    auto broken = embedding(0, 0);
    // JSON has no NaN, so one bad number in the second record must fail the whole export,
    // including the valid first record.
    broken.rho128[5] = std::nan("");
    EXPECT_THROW(OfflineEmbeddingExport::exportEmbeddings({embedding(0, 1), broken}, {0, 1}, path, logger,
                                                          platform::files::FileSystem::standard()),
                 OfflineDiarizationError);
    EXPECT_EQ(platform::files::readText(path), "old");
    EXPECT_ANY_THROW(OfflineEmbeddingExport::exportEmbeddings({embedding(0, 1)}, {0}, home.path() / "missing/e.json",
                                                              logger, platform::files::FileSystem::standard()));
    // The exporter does not create the parent folder; a missing one is an error.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "missing"));
    EXPECT_FALSE(log.contains("Exported"));
}

TEST_F(OfflineEmbeddingExportTest, ChunkEmbeddingsAreNamedAfterTheirCluster) {
    // The name is "S" plus the cluster number plus one, without special treatment of negatives: 0
    // gives S1, 2 gives S3 and -2 gives S-1.
    const auto chunks = OfflineEmbeddingExport::buildPublicChunkEmbeddings(
        {embedding(0, 0), embedding(1, 2), embedding(2, 1)}, {0, 2, -2}, logger);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].speakerId, "S1");
    EXPECT_EQ(chunks[1].speakerId, "S3");
    EXPECT_EQ(chunks[2].speakerId, "S-1");
    EXPECT_EQ(chunks[1].chunkIndex, 1);
    EXPECT_EQ(chunks[1].startTimeSeconds, 2.5);
    // A count mismatch is reported by an empty result and a log line, not by an exception.
    EXPECT_TRUE(OfflineEmbeddingExport::buildPublicChunkEmbeddings({embedding(0, 0)}, {}, logger).empty());
    EXPECT_TRUE(log.contains("buildPublicChunkEmbeddings: timedEmbeddings.count (1) != assignments.count (0); "
                             "chunkEmbeddings will be empty"));
    PreparedDiarization prepared;
    // The chunk count comes from this number alone; no weights or offsets are stored here.
    prepared.segmentation.numChunks = 4;
    EXPECT_EQ(prepared.embeddingCount(), 0);
    EXPECT_EQ(prepared.segmentationChunkCount(), 4);
}

} // namespace
} // namespace norvox
