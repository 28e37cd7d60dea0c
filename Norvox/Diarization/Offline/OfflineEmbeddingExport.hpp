#pragma once

#include "Norvox/Diarization/ChunkEmbedding.hpp"
#include "Norvox/Diarization/Offline/TimedEmbedding.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace norvox {

// The two ways the whole-file diarizer hands its embeddings out: a JSON export file and the
// public chunk embeddings of a result. Stateless.
struct OfflineEmbeddingExport {
    // One JSON array of objects ("chunkIndex", "speakerIndex", "startFrame", "endFrame",
    // "startTime", "endTime", "embedding256", "rho128", "cluster": assignment i, or -1 past the
    // assignments), written atomically over `path`; missing folders are not created. Throws
    // OfflineDiarizationError(exportFailed) for a non-finite value, before writing anything, and
    // the file layer's error for a failed write, which leaves an existing file as it was. Logs
    // "Exported N embeddings to <path>" (info) after the write.
    static void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                 const std::vector<std::int64_t>& assignments, const std::filesystem::path& path,
                                 const AppLogger& logger, platform::files::FileSystem& files);
    // The export's text.
    static std::string encode(const std::vector<TimedEmbedding>& embeddings,
                              const std::vector<std::int64_t>& assignments);

    // One ChunkEmbedding per embedding, named "S" + (assignment + 1); none (with a warning) when
    // the counts differ.
    static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                  const std::vector<std::int64_t>& assignments,
                                                                  const AppLogger& logger);
};

} // namespace norvox
