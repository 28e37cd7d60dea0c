#pragma once

#include "Norvox/Vocabulary/CandidateEvidence.hpp"
#include "Norvox/Vocabulary/IndexRange.hpp"

#include <optional>
#include <string>
#include <vector>

namespace norvox {

// The evidence a pass records while it runs: the transcript, its words with their UTF-8
// ranges in it, and one record per evaluated candidate. Owned by one pass at a time.
struct CandidateEvidenceCollector {
    std::string baseText;
    std::vector<std::string> baseWords;
    std::vector<std::optional<IndexRange>> baseWordUTF8Ranges; // one per word
    std::vector<CandidateEvidence> candidates;
};

} // namespace norvox
