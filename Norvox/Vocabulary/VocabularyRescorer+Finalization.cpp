// The last step of both passes: the accepted replacements written into the words, and the text.
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"

#include <algorithm>

namespace norvox {

// Takes over the pending list but updates modifiedWords, replacedIndices and replacements in
// place, so the caller sees the edits as well as the returned output.
RescoreOutput VocabularyRescorer::finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                                       std::vector<ModifiedWord>& modifiedWords,
                                                       std::set<std::size_t>& replacedIndices,
                                                       std::vector<RescoringResult>& replacements,
                                                       CandidateEvidenceCollector* candidateEvidence) const {
    std::set<std::size_t> appliedIDs;
    // Words in replacedIndices count as taken from the start, so a pending replacement that
    // touches one of them is dropped.
    for (const auto& accepted : arbitratePendingReplacements(std::move(pendingReplacements), replacedIndices)) {
        const auto& span = accepted.candidate.spanIndices;
        // Passes only propose spans over their own word list; an index beyond it is not applied.
        const bool inside =
            std::all_of(span.begin(), span.end(), [&](std::size_t i) { return i < modifiedWords.size(); });
        if (!span.empty() && inside) {
            // The whole replacement goes into the first word of the span and the others are
            // emptied, not erased. For {2, 3, 4}, word 2 holds the new text and 3 and 4 are blank,
            // which keeps the later indices valid for the remaining replacements.
            modifiedWords[span.front()].word = accepted.result.replacement;
            for (std::size_t i = 1; i < span.size(); ++i)
                modifiedWords[span[i]].word.clear();
            replacedIndices.insert(span.begin(), span.end());
            replacements.push_back({accepted.candidate.originalPhrase, accepted.result.originalScore,
                                    accepted.result.replacement, accepted.result.boostedVocabScore, true,
                                    accepted.result.reason});
            if (accepted.candidateID) appliedIDs.insert(*accepted.candidateID);
        }
    }
    // Has to wait until the loop is done: a winner whose id is not yet in the set would be marked
    // as superseded.
    if (candidateEvidence != nullptr) reconcileLegacyOutcomes(candidateEvidence->candidates, appliedIDs);

    std::string text;
    for (const auto& word : modifiedWords) {
        // Skips the words emptied above, so a shortened span leaves no double space. The text is
        // rebuilt from the words with single spaces, whatever spacing the transcript had.
        if (word.word.empty()) continue;
        if (!text.empty()) text += ' ';
        text += word.word;
    }
    debug("Final: " + text);
    debug("Replacements: " + std::to_string(replacements.size()));
    debug(std::string(43, '='));
    RescoreOutput output;
    output.text = std::move(text);
    output.replacements = replacements;
    // Counts the whole list, so entries the caller had already put there make the output modified
    // too.
    output.wasModified = !replacements.empty();
    return output;
}

} // namespace norvox
