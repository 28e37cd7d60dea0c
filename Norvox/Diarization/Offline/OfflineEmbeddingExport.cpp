/*
 * Turns timed embeddings and their cluster assignments into JSON text written to disk, or into a
 * list of public chunk embeddings. Both paths pair embedding i with assignment i by position but
 * treat a difference in length differently: the JSON marks the embeddings left without an
 * assignment, while the public list comes back empty. Nothing is kept between calls.
 */
#include "Norvox/Diarization/Offline/OfflineEmbeddingExport.hpp"

#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

// JSON has no form for NaN or infinity, and nlohmann's dump would write them as null without an
// error, so the values are checked here first. The message gives the embedding's position in the
// list, not its chunk index.
template <class Values> void requireFinite(const Values& values, const char* field, std::size_t index) {
    if (std::all_of(values.begin(), values.end(), [](auto v) { return std::isfinite(v); })) return;
    throw OfflineDiarizationError::exportFailed("embedding " + std::to_string(index) + " has a non-finite value in " +
                                                field);
}

} // namespace

std::string OfflineEmbeddingExport::encode(const std::vector<TimedEmbedding>& embeddings,
                                           const std::vector<std::int64_t>& assignments) {
    // An ordered_json object keeps its keys in insertion order, so the assignments below fix the
    // key order of the text.
    auto records = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        requireFinite(std::vector<double>{e.startTime, e.endTime}, "its times", i);
        requireFinite(e.embedding256, "embedding256", i);
        requireFinite(e.rho128, "rho128", i);
        nlohmann::ordered_json record;
        record["chunkIndex"] = e.chunkIndex;
        record["speakerIndex"] = e.speakerIndex;
        record["startFrame"] = e.startFrame;
        record["endFrame"] = e.endFrame;
        record["startTime"] = e.startTime;
        record["endTime"] = e.endTime;
        record["embedding256"] = e.embedding256;
        record["rho128"] = e.rho128;
        // With 3 embeddings and 2 assignments the third record gets -1; assignments beyond the
        // embeddings are ignored.
        record["cluster"] = i < assignments.size() ? assignments[i] : std::int64_t{-1};
        records.push_back(std::move(record));
    }
    return records.dump();
}

void OfflineEmbeddingExport::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<std::int64_t>& assignments,
                                              const std::filesystem::path& path, const AppLogger& logger,
                                              platform::files::FileSystem& files) {
    platform::files::writeAtomically(files, path, encode(embeddings, assignments));
    logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path.string());
}

std::vector<ChunkEmbedding>
OfflineEmbeddingExport::buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                   const std::vector<std::int64_t>& assignments,
                                                   const AppLogger& logger) {
    // The loop below reads assignments[i] unchecked, so the counts must agree before it starts.
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                       ") != assignments.count (" + std::to_string(assignments.size()) +
                       "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> chunks;
    chunks.reserve(timedEmbeddings.size());
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& e = timedEmbeddings[i];
        // Assignments count from 0 and names from 1, so assignment 0 becomes "S1".
        chunks.push_back({"S" + std::to_string(assignments[i] + 1), e.chunkIndex, e.speakerIndex, e.startTime,
                          e.endTime, e.embedding256, e.rho128});
    }
    return chunks;
}

} // namespace norvox
