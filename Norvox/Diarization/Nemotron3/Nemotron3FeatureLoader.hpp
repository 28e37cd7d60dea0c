#pragma once

#include "Norvox/Diarization/Nemotron3/Nemotron3Config.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3FeatureChunk.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace norvox {

// Cuts the Nemotron 3 chunks out of the mel features of a whole recording: chunk k's core
// starts at mel frame k x chunkLen x subsamplingFactor, with the left context and look-ahead
// that the recording really holds. Single use: each next() advances it. A value; not shared.
class Nemotron3FeatureLoader {
public:
    // featSeq: frame-major features; featLength: their real frames; featSeqLength: their
    // frames including padding. Features shorter than they claim read as zeros.
    Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq, std::int64_t featLength,
                           std::int64_t featSeqLength);

    std::optional<Nemotron3FeatureChunk> next();

private:
    std::int64_t lcMel_;
    std::int64_t rcMel_;
    std::int64_t coreMel_;
    std::int64_t melFeatures_;
    std::int64_t capacityMel_;
    std::vector<float> featSeq_;
    std::int64_t featLength_;
    std::int64_t featSeqLength_;
    std::int64_t startFeat_ = 0;
};

} // namespace norvox
