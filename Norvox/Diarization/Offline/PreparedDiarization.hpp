#pragma once

#include "Norvox/Diarization/Offline/SegmentationOutput.hpp"
#include "Norvox/Diarization/Offline/TimedEmbedding.hpp"
#include "Norvox/Foundation/Audio/AudioSampleSource.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace norvox {

// A recording prepared for clustering: its samples (which must stay readable until clustering
// of this value has returned), its segmentation and every embedding, with the stage timings.
// A value type; the source is shared.
struct PreparedDiarization {
    std::shared_ptr<const AudioSampleSource> audioSource;
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> timedEmbeddings; // in the extractor's order
    double audioLoadingSeconds = 0;              // converting or loading the audio (seconds)
    double segmentationSeconds = 0;              // the segmentation worker (seconds)
    double embeddingExtractionSeconds = 0;       // the embedding worker (seconds)
    double prepareWallSeconds = 0;               // both workers together (seconds)

    std::int64_t embeddingCount() const { return static_cast<std::int64_t>(timedEmbeddings.size()); }
    std::int64_t segmentationChunkCount() const { return segmentation.numChunks; }
};

} // namespace norvox
