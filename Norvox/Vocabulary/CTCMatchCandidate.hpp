#pragma once

#include "Norvox/Vocabulary/CandidateOrigin.hpp"
#include "Norvox/Vocabulary/IndexRange.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

// A transcript span paired with a vocabulary term, to be decided acoustically. A plain value.
struct CTCMatchCandidate {
    CandidateOrigin origin = CandidateOrigin::wordCentric;
    std::string originalPhrase; // the span's words as in the transcript
    std::string vocabTerm;      // the term's text
    std::optional<std::string> matchedAlias;
    std::vector<int> vocabTokens; // the term's CTC token ids
    float similarity = 0;
    std::size_t spanLength = 0;
    std::vector<std::size_t> spanIndices; // word indices, ascending
    std::optional<IndexRange> tokenRange;
    double spanStartTime = 0; // seconds
    double spanEndTime = 0;   // seconds
};

} // namespace norvox
