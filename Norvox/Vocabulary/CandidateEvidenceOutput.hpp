#pragma once

#include "Norvox/Vocabulary/CandidateEvidence.hpp"

#include <string>
#include <vector>

namespace norvox {

// Every candidate a rescoring pass evaluated over a transcript. A plain value.
struct CandidateEvidenceOutput {
    std::string baseText;               // the transcript as given
    std::vector<std::string> baseWords; // the words of the word timings
    std::vector<CandidateEvidence> candidates;

    friend bool operator==(const CandidateEvidenceOutput&, const CandidateEvidenceOutput&) = default;
};

} // namespace norvox
