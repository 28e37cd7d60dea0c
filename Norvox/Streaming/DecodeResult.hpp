#pragma once

#include <vector>

namespace norvox {

// What the RNN-T decoder found in one chunk. A plain value.
struct DecodeResult {
    std::vector<int> tokenIds;    // emitted tokens, neither blank nor end of utterance
    std::vector<int> tokenFrames; // per token, the chunk-local encoder frame that emitted it
    bool eouDetected = false;     // the joint emitted the end-of-utterance token

    friend bool operator==(const DecodeResult&, const DecodeResult&) = default;
};

} // namespace norvox
