#pragma once

#include "Norvox/ASR/Common/TokenTiming.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

// What the sliding-window recognizer publishes after each decoded window. A plain value.
struct SlidingWindowTranscriptionUpdate {
    std::string text;         // the text of this window (after rescoring), not the whole transcript
    bool isConfirmed = false; // the window passed the confirmation rule
    float confidence = 0;     // the window's confidence
    std::chrono::system_clock::time_point timestamp;          // when the update was made
    std::vector<int> tokenIds;                                // the token ids the window added
    std::vector<TokenTiming> tokenTimings;                    // one per token, seconds from the start of the stream
    std::optional<std::vector<std::string>> ctcDetectedTerms; // terms spotted; none without boosting
    std::optional<std::vector<std::string>> ctcAppliedTerms;  // replacements written; none when there were none

    // The token text of each timing, in order.
    std::vector<std::string> tokens() const {
        std::vector<std::string> texts;
        texts.reserve(tokenTimings.size());
        for (const auto& timing : tokenTimings)
            texts.push_back(timing.token);
        return texts;
    }
};

} // namespace norvox
