#pragma once

#include "Norvox/Diarization/ChunkEmbedding.hpp"
#include "Norvox/Diarization/PipelineTimings.hpp"
#include "Norvox/Diarization/TimedSpeakerSegment.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

// The result of one diarization run, a value type.
struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;                                // the speaker turns
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase; // speaker id -> embedding
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;               // per-chunk embeddings
    std::optional<PipelineTimings> timings;                                   // stage timings
};

} // namespace norvox
