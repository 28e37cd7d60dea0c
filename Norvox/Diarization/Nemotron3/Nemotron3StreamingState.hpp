#pragma once

#include "Norvox/Diarization/Nemotron3/Nemotron3Config.hpp"

#include <cstdint>
#include <vector>

namespace norvox {

// The speaker memory the Nemotron 3 diarizer carries from chunk to chunk: a speaker cache and a
// FIFO of embedding rows with their probabilities. Every buffer has its full fixed size from
// the start (the model's inputs have fixed shapes); the valid rows are at the front and every
// row after them is zero. Only the state update changes it. A plain value.
struct Nemotron3StreamingState {
    explicit Nemotron3StreamingState(const Nemotron3Config& config);

    std::vector<float> spkcache;      // spkcacheLen x preEncoderDims
    std::int64_t spkcacheLength = 0;  // valid rows at the front of spkcache
    std::vector<float> spkcachePreds; // spkcacheLen x numSpeakers
    bool spkcacheCompressed = false;  // spkcachePreds holds the compression's probabilities
    std::vector<float> fifo;          // fifoLen x preEncoderDims
    std::int64_t fifoLength = 0;      // valid rows at the front of fifo
    std::vector<float> fifoPreds;     // fifoLen x numSpeakers

    friend bool operator==(const Nemotron3StreamingState&, const Nemotron3StreamingState&) = default;
};

} // namespace norvox
