#pragma once

#include <optional>
#include <string>

namespace norvox {

// One replacement a rescoring pass applied to a transcript. A plain value.
struct RescoringResult {
    std::string originalWord;                   // the phrase replaced, as in the transcript
    float originalScore = 0;                    // its constrained CTC score
    std::optional<std::string> replacementWord; // the text written in its place
    std::optional<float> replacementScore;      // the term's score plus the effective weight
    bool shouldReplace = true;                  // true for every result a pass returns
    std::string reason;                         // account of the decision

    friend bool operator==(const RescoringResult&, const RescoringResult&) = default;
};

} // namespace norvox
