// What both passes share, and the two public entry points on token timings.
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"

#include <cmath>

namespace norvox {

RescoreOutput VocabularyRescorer::unchanged(const std::string& transcript) {
    RescoreOutput output;
    output.text = transcript;
    return output;
}

// Keeps order and count, so index i means the same word here as in the timings.
// finalizeReplacements depends on this when it writes through a candidate's span indices.
std::vector<VocabularyRescorer::ModifiedWord>
VocabularyRescorer::modifiedWordsOf(const std::vector<WordTiming>& wordTimings) {
    std::vector<ModifiedWord> words;
    words.reserve(wordTimings.size());
    for (const auto& timing : wordTimings)
        words.push_back({timing.word, timing.startTime, timing.endTime});
    return words;
}

// The common path of a candidate: score it, record it, and queue it if it won. rankSimilarity is
// what arbitration sorts by and is passed separately from the similarity held in the candidate.
void VocabularyRescorer::decide(CTCMatchCandidate candidate, float rankSimilarity, const CtcLogProbs& logProbs,
                                double frameDuration, float cbw, double marginSeconds,
                                std::vector<PendingReplacement>& pending,
                                CandidateEvidenceCollector* candidateEvidence) const {
    auto result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
    // Must run before the next line moves the candidate and the result away. It also runs for
    // losers, so the evidence covers rejected candidates and those that could not be compared.
    const auto id = recordCandidateEvidence(candidate, result, candidateEvidence);
    if (result.shouldReplace) pending.push_back({id, std::move(candidate), std::move(result), rankSimilarity});
}

RescoreOutput VocabularyRescorer::runPass(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                                          const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                          double marginSeconds, float minSimilarity,
                                          CandidateEvidenceCollector* candidateEvidence) const {
    // Times are divided by this value to get frames. Zero, a negative number, NaN or infinity
    // therefore ends the run early with the transcript as it was, and no evidence is gathered.
    if (!(frameDuration > 0) || !std::isfinite(frameDuration)) return unchanged(transcript);
    // Only the flag picks the pass. Whether a tree is really present is checked later, in
    // findCandidateTermsForWord.
    return options_.useBKTree
               ? rescoreWithConstrainedCTCWordCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                      marginSeconds, minSimilarity, candidateEvidence)
               : rescoreWithConstrainedCTCTermCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                      marginSeconds, minSimilarity, candidateEvidence);
}

RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                  const std::vector<TokenTiming>& tokenTimings,
                                                  const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                  double marginSeconds, float minSimilarity) const {
    // With no collector, recordCandidateEvidence returns at once, the pending replacements carry
    // no ids, and the final reconciliation is skipped.
    return runPass(transcript, buildWordTimings(tokenTimings), logProbs, frameDuration, cbw, marginSeconds,
                   minSimilarity, nullptr);
}

CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    const auto wordTimings = buildWordTimings(tokenTimings);
    CandidateEvidenceCollector collector;
    collector.baseText = transcript;
    for (const auto& timing : wordTimings)
        collector.baseWords.push_back(timing.word);
    // The alignment reads the text and the word list, so both must be filled first. It also has to
    // be in place before the pass starts, because textRangeOf looks the ranges up while candidates
    // are being recorded.
    collector.baseWordUTF8Ranges = alignBaseWordsToUTF8Ranges(collector.baseText, collector.baseWords);
    // The rescored text is discarded; this entry point is after the records that the pass leaves
    // in the collector. They are read only after the pass has returned, when the outcomes have
    // been settled.
    runPass(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity, &collector);
    return {collector.baseText, collector.baseWords, std::move(collector.candidates)};
}

} // namespace norvox
