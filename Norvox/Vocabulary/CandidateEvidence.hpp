#pragma once

#include "Norvox/Vocabulary/CandidateOrigin.hpp"
#include "Norvox/Vocabulary/IndexRange.hpp"
#include "Norvox/Vocabulary/LegacyApplicationOutcome.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace norvox {

// The record of one candidate a rescoring pass evaluated, for diagnosis. Numbers that are
// unknown, infinite or NaN are absent. A plain value.
struct CandidateEvidence {
    std::size_t candidateID = 0; // position in its collector, from 0 in recording order
    CandidateOrigin origin = CandidateOrigin::wordCentric;
    std::string basePhrase;                  // the transcript phrase
    std::string canonicalTerm;               // the term's text
    std::optional<std::string> matchedAlias; // the alias it matched through
    float similarity = 0;                    // the string similarity that admitted it
    std::optional<float> rawVocabularyCTCScore;
    std::optional<float> rawOriginalCTCScore;
    std::optional<float> effectiveBoost;
    IndexRange wordRange;                        // consecutive word indices, else 0..<0
    std::optional<IndexRange> tokenRange;        // token indices of those words
    std::optional<IndexRange> baseTextUTF8Range; // bytes of the phrase in the transcript
    std::optional<double> startTime;             // seconds
    std::optional<double> endTime;               // seconds
    bool comparisonPassed = false;               // a comparison was made and favoured the term
    LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
    std::string reason;

    friend bool operator==(const CandidateEvidence&, const CandidateEvidence&) = default;
};

} // namespace norvox
