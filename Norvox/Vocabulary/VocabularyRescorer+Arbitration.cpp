// Evidence records of evaluated candidates, and the choice between replacements that compete
// for the same words.
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

// A missing score, a NaN and an infinity all come out as no value, so an evidence record holds
// either a usable number or nothing.
std::optional<float> finite(const std::optional<float>& value) {
    return value && std::isfinite(*value) ? value : std::nullopt;
}

std::optional<double> finite(double value) {
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// first..<last + 1 when the indices are that consecutive ascending run, else 0..<0.
IndexRange wordRangeOf(const std::vector<std::size_t>& indices) {
    if (indices.empty()) return {};
    for (std::size_t i = 1; i < indices.size(); ++i) {
        // One gap, repeat or step backwards voids the whole range: {4, 5, 6} gives 4..<7, while
        // {4, 6} and {5, 4} give the empty range.
        if (indices[i] != indices[0] + i) return {};
    }
    return {indices.front(), indices.back() + 1};
}

std::optional<IndexRange> textRangeOf(const IndexRange& words, const CTCMatchCandidate& candidate,
                                      const CandidateEvidenceCollector& collector) {
    // An empty range from wordRangeOf ends here, and so does one that reaches past the aligned
    // words. The check has to come before the loop, which indexes the alignment list without a
    // bound of its own.
    if (words.isEmpty() || words.upper > collector.baseWordUTF8Ranges.size()) return std::nullopt;
    for (auto i = words.lower; i < words.upper; ++i) {
        // Every word of the span must have been aligned, inner ones too, although only the first
        // word's start and the last word's end go into the byte range.
        if (!collector.baseWordUTF8Ranges[i]) return std::nullopt;
    }
    const IndexRange bytes{collector.baseWordUTF8Ranges[words.lower]->lower,
                           collector.baseWordUTF8Ranges[words.upper - 1]->upper};
    const auto text = VocabularyRescorer::substring(collector.baseText, bytes);
    // The byte range is kept only if the transcript text between its ends reads like the
    // candidate's phrase once both are normalized. Differences that normalization removes do not
    // matter; any other difference leaves the record without a text range.
    if (!text || VocabularyRescorer::normalizeForSimilarity(*text) !=
                     VocabularyRescorer::normalizeForSimilarity(candidate.originalPhrase)) {
        return std::nullopt;
    }
    return bytes;
}

// The similarity in buckets of 0.05, rounded half away from zero, in single precision.
float bucketOf(float similarity) { return std::round(similarity / 0.05f); }

} // namespace

// Turns one evaluated candidate into a record and returns its id, or nothing when no collector was
// passed. decide stores that id in the pending replacement, which is how finalizeReplacements can
// later tell which records were really applied.
std::optional<std::size_t> VocabularyRescorer::recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                                       const CTCMatchResult& result,
                                                                       CandidateEvidenceCollector* candidateEvidence) {
    if (candidateEvidence == nullptr) return std::nullopt;
    CandidateEvidence record;
    // The id is the position the record is about to take, read before the push. Ids stay unique
    // and in step with the list only while records are appended and none is removed.
    record.candidateID = candidateEvidence->candidates.size();
    record.origin = candidate.origin;
    record.basePhrase = candidate.originalPhrase;
    record.canonicalTerm = candidate.vocabTerm;
    record.matchedAlias = candidate.matchedAlias;
    record.similarity = candidate.similarity;
    record.rawVocabularyCTCScore = finite(result.rawVocabularyCTCScore);
    record.rawOriginalCTCScore = finite(result.rawOriginalCTCScore);
    record.effectiveBoost = finite(result.effectiveBoost);
    record.wordRange = wordRangeOf(candidate.spanIndices);
    record.tokenRange = candidate.tokenRange;
    // Relies on wordRange being set two lines earlier. If the span was not a consecutive run, that
    // range is empty and no text range is recorded.
    record.baseTextUTF8Range = textRangeOf(record.wordRange, candidate, *candidateEvidence);
    record.startTime = finite(candidate.spanStartTime);
    record.endTime = finite(candidate.spanEndTime);
    record.comparisonPassed = result.comparisonWasPerformed && result.shouldReplace;
    // The outcome is provisional: applied means here only that the comparison was won. Arbitration
    // may still drop the replacement, and reconcileLegacyOutcomes then changes the entry to
    // supersededByOverlap.
    record.legacyOutcome = !result.comparisonWasPerformed ? LegacyApplicationOutcome::unavailableEvidence
                           : result.shouldReplace         ? LegacyApplicationOutcome::applied
                                                          : LegacyApplicationOutcome::rejectedByComparison;
    // The reason text of a completed comparison quotes scores. When one of the three numbers is
    // missing from the record, nonNumericComparisonReason supplies wording without numbers
    // instead.
    const bool allFinite = record.rawVocabularyCTCScore && record.rawOriginalCTCScore && record.effectiveBoost;
    record.reason =
        allFinite ? result.reason
                  : nonNumericComparisonReason(result.reason, result.comparisonWasPerformed, record.comparisonPassed);
    candidateEvidence->candidates.push_back(std::move(record));
    return candidateEvidence->candidates.back().candidateID;
}

std::vector<PendingReplacement>
VocabularyRescorer::arbitratePendingReplacements(std::vector<PendingReplacement> pending,
                                                 const std::set<std::size_t>& occupiedIndices) {
    // Comparing whole buckets keeps the ordering consistent, which a test for "nearly equal" would
    // not, since nearness does not carry over from pair to pair. For example, 0.79 and 0.81 both
    // fall into bucket 16, so a one-word span at 0.79 goes ahead of a two-word span at 0.81. At
    // 0.83 the bucket is 17, and that candidate goes first whatever its length.
    std::stable_sort(pending.begin(), pending.end(), [](const PendingReplacement& a, const PendingReplacement& b) {
        const float bucketA = bucketOf(a.similarity), bucketB = bucketOf(b.similarity);
        if (bucketA != bucketB) return bucketA > bucketB;
        if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
        return a.similarity > b.similarity;
    });
    // A working copy: the caller's set is not changed here. finalizeReplacements adds the indices
    // itself once a replacement has been written.
    auto occupied = occupiedIndices;
    std::vector<PendingReplacement> accepted;
    for (auto& replacement : pending) {
        const auto& span = replacement.candidate.spanIndices;
        // One shared word is enough to lose, and the earlier entry in the sorted order wins. If
        // {3} was accepted, {2, 3} is dropped whole, and word 2 stays free for a later candidate.
        if (std::any_of(span.begin(), span.end(), [&](std::size_t i) { return occupied.contains(i); })) continue;
        occupied.insert(span.begin(), span.end());
        accepted.push_back(std::move(replacement));
    }
    return accepted;
}

void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::set<std::size_t>& appliedCandidateIDs) {
    for (auto& record : candidates) {
        // Records that lost the comparison, or never had one, keep the outcome they were given at
        // recording time. Only the winners still need their provisional outcome settled.
        if (!record.comparisonPassed) continue;
        record.legacyOutcome = appliedCandidateIDs.contains(record.candidateID)
                                   ? LegacyApplicationOutcome::applied
                                   : LegacyApplicationOutcome::supersededByOverlap;
    }
}

} // namespace norvox
