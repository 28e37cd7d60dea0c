#pragma once

#include "Norvox/Diarization/SortformerConfig.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// The log-mel features of a whole recording, computed in one pass and handed out chunk by chunk
// in a Sortformer geometry (counted here in mel frames): a core with up to its left context and
// exactly its right context, so the tail that no full right context follows is never handed
// out. A value; one reader at a time.
class SortformerFeatureLoader {
public:
    struct Chunk {
        std::vector<float> chunkFeatures; // frame-major, melFeatures values per frame
        std::int64_t chunkLength = 0;     // valid frames in it
        std::int64_t leftOffset = 0;      // left-context frames at its start
        std::int64_t rightOffset = 0;     // right-context frames at its end
    };

    // 16 kHz mono samples of the whole recording.
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    // The next chunk; none once the features are used up (and on every later call).
    std::optional<Chunk> next();

    // max(0, (featLength - rightContext) / core) chunks; with no right context a shorter last
    // chunk comes on top.
    std::int64_t numChunks() const { return numChunks_; }
    std::int64_t featLength() const { return featLength_; }

private:
    std::int64_t lc_;
    std::int64_t rc_;
    std::int64_t chunkLen_;
    std::int64_t melFeatures_ = 128; // bands of the front end
    std::vector<float> featSeq_;
    std::int64_t featLength_ = 0;
    std::int64_t featSeqLength_ = 0;
    std::int64_t numChunks_ = 0;
    std::int64_t startFeat_ = 0;
    std::int64_t endFeat_ = 0;
};

} // namespace norvox
