#pragma once

#include "Norvox/Diarization/DiarizerChunkResult.hpp"
#include "Norvox/Diarization/DiarizerSegment.hpp"

#include <vector>

namespace norvox {

// What one addition of predictions to a diarizer timeline produced: the segments it finalized (in
// emission order: slot by slot, chronological within a slot), the whole tentative layer after
// it, and the chunk it applied. A value type.
struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

} // namespace norvox
