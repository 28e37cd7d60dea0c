#pragma once

#include <optional>
#include <string>

namespace norvox {

// The decision on one candidate: whether the term's boosted CTC score beat the original words'.
struct CTCMatchResult {
    bool shouldReplace = false;
    bool comparisonWasPerformed = false;
    float originalScore = 0;
    float boostedVocabScore = 0; // the term's score plus the effective weight
    std::optional<float> rawVocabularyCTCScore;
    std::optional<float> rawOriginalCTCScore;
    std::optional<float> effectiveBoost;
    std::string replacement; // the text to write
    std::string reason;
};

} // namespace norvox
