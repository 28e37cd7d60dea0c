#pragma once

#include "Norvox/Vocabulary/CTCMatchCandidate.hpp"
#include "Norvox/Vocabulary/CTCMatchResult.hpp"

#include <cstddef>
#include <optional>

namespace norvox {

// A candidate whose comparison favoured the term, waiting for arbitration.
struct PendingReplacement {
    std::optional<std::size_t> candidateID; // its evidence record, when evidence is collected
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity = 0; // what it is ranked by
};

} // namespace norvox
