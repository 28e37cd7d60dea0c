#pragma once

#include "Norvox/ASR/TDT/TdtDecoderState.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace norvox {

// The decoder's result for one window: the emitted tokens with their global encoder frames,
// durations (frames advanced) and confidences (four index-aligned lists), the tokens suppressed
// before a given frame, the last token decided and the decoder state. A plain value.
struct TdtHypothesis {
    float score = 0;                                // sum of the emitted tokens' confidences
    std::vector<int> ySequence;                     // emitted token ids, in decoding order
    std::optional<TdtDecoderState> decState;        // the decoder state of the hypothesis
    std::vector<std::int64_t> timestamps;           // global encoder frame of each emitted token
    std::vector<std::int64_t> tokenDurations;       // frames the search advanced after each token
    std::vector<float> tokenConfidences;            // each token's probability in [0, 1]
    std::vector<int> suppressedTokens;              // tokens decided before emitTokensAfterGlobalFrame
    std::vector<std::int64_t> suppressedTimestamps; // their global frames
    std::optional<int> lastToken;                   // the last non-blank token decided in the call
};

} // namespace norvox
