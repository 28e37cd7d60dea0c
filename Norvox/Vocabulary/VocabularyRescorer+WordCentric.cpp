// The word-centric pass: for each transcript word, the terms the candidate search finds.
#include "Norvox/Vocabulary/ContextBiasingConstants.hpp"
#include "Norvox/Vocabulary/DiagnosticText.hpp"
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"
#include "Norvox/Vocabulary/WordLists.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace norvox {
namespace {

using diagnostictext::fixed;
using wordlists::joined;

// Limits the debug line only; the count printed beside the list is the full one.
constexpr std::size_t listedCandidates = 5;
// With the word itself, this offers the search up to four consecutive words.
constexpr std::size_t maxFollowingWords = 3;

} // namespace

// Takes the words in order and asks the search which terms fit, where the term-centric pass takes
// the terms in order. Winners gather in `pending` and the words stay untouched until
// finalizeReplacements, so overlapping spans that start at different words can all be proposed.
RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence) const {
    if (wordTimings.empty() || logProbs.empty()) return unchanged(transcript);
    debugPassHeader("Word-Centric",
                    "Words: " + std::to_string(wordTimings.size()) + ", Frames: " + std::to_string(logProbs.size()) +
                        ", Vocab: " + std::to_string(vocabulary_.terms.size()),
                    frameDuration, cbw, marginSeconds, minSimilarity);
    debug(std::string("Mode: ") + (options_.useBKTree ? "BK-tree O(W \u00D7 log V)" : "Linear scan O(W \u00D7 V)"));

    std::vector<std::string> words, normalizedWords;
    for (const auto& timing : wordTimings) {
        words.push_back(timing.word);
        normalizedWords.push_back(normalizeForSimilarity(timing.word));
    }
    auto modifiedWords = modifiedWordsOf(wordTimings);
    std::set<std::size_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    const auto vocabularySet = buildVocabularyNormalizedSet();
    // The lowest threshold in force for any term. With a minimum of 0.6 and terms set to 0.5 and
    // 0.7 it becomes 0.5; searching at 0.6 could lose matches the first of them accepts. Terms
    // without their own threshold leave it unchanged.
    float searchFloor = minSimilarity;
    for (const auto& term : vocabulary_.terms)
        searchFloor = std::min(searchFloor, term.minSimilarity().value_or(searchFloor));

    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& word = normalizedWords[i];
        if (word.empty()) continue;
        std::vector<std::string> following;
        // Stops at the first word that normalises to nothing instead of stepping over it. The
        // neighbours thus stay consecutive, and a span of n means exactly words i to i + n - 1.
        for (auto j = i + 1; j < words.size() && following.size() < maxFollowingWords && !normalizedWords[j].empty();
             ++j)
            following.push_back(normalizedWords[j]);
        const auto candidates = findCandidateTermsForWord(word, following, minSimilarity, searchFloor);
        if (!candidates.empty() && options_.debugMode) {
            std::string listed;
            for (std::size_t c = 0; c < std::min(candidates.size(), listedCandidates); ++c) {
                listed += (c ? ", " : "") + candidates[c].term.text() + "(sim=" + fixed(candidates[c].similarity) +
                          ", span=" + std::to_string(candidates[c].spanLength) + ")";
            }
            debug("  '" + words[i] + "' -> " + std::to_string(candidates.size()) + " candidates: " + listed);
        }
        // One word can propose several terms, and each that passes the rules gets its own acoustic
        // decision.
        for (const auto& [term, similarity, span] : candidates) {
            if (platform::unicode::graphemeCount(term.text()) <
                static_cast<std::size_t>(std::max(0, vocabulary_.minTermLength)))
                continue;
            const auto& tokens = term.searchTokens();
            // Guards what follows: the tokens are dereferenced and the word at i + span - 1 is
            // read for its end time.
            if (!tokens || tokens->empty() || span < 1 || i + span > words.size()) continue;
            const auto phrase = joined(words, i, span);
            const auto normalizedSpan = joined(normalizedWords, i, span);
            // The span already reads as the term, so there is nothing to replace. A span equal to
            // an alias goes on.
            if (normalizedSpan == normalizeForSimilarity(term.text())) continue;
            // The forms are built only after a hit in the set, since building them scans the whole
            // vocabulary. A hit that is one of this term's own forms may proceed; any other
            // belongs to a different term.
            if (vocabularySet.contains(normalizedSpan)) {
                const auto forms = buildNormalizedForms(term);
                if (std::none_of(forms.begin(), forms.end(),
                                 [&](const auto& f) { return f.normalized == normalizedSpan; })) {
                    debug("  Skipping '" + term.text() + "': phrase '" + phrase + "' matches another vocab term");
                    continue;
                }
            }
            float threshold = term.minSimilarity().value_or(minSimilarity);
            // Raises the threshold for longer spans even when the term asks for less.
            if (span > 1) threshold = std::max(threshold, ContextBiasingConstants::multiWordSimilarityFloor);
            if (span == 1) {
                threshold = checkLengthRatioRules(word, term.text(), similarity, threshold);
                // For a lone word only the skip flag matters; the threshold from the length rule
                // stands.
                if (checkStopwordRules(word, 1, {word}, term.text(), similarity).shouldSkip) continue;
            } else {
                const std::vector<std::string> spanWords(normalizedWords.begin() + static_cast<std::ptrdiff_t>(i),
                                                         normalizedWords.begin() +
                                                             static_cast<std::ptrdiff_t>(i + span));
                // Here the threshold, not the similarity, is the last argument, and the adjusted
                // minimum that comes back replaces it.
                threshold = checkStopwordRules(word, span, spanWords, term.text(), threshold).adjustedMinSimilarity;
            }
            if (similarity < threshold) continue;
            std::vector<std::size_t> indices(span);
            for (std::size_t k = 0; k < span; ++k)
                indices[k] = i + k;
            // Computed before `indices` is moved into the candidate below.
            auto range = tokenRange(indices, wordTimings);
            // The alias stays empty because a search result carries only the term, its similarity
            // and its span.
            CTCMatchCandidate candidate{CandidateOrigin::wordCentric,
                                        phrase,
                                        term.text(),
                                        std::nullopt,
                                        *tokens,
                                        similarity,
                                        span,
                                        std::move(indices),
                                        range,
                                        wordTimings[i].startTime,
                                        wordTimings[i + span - 1].endTime};
            // Only a term that wins the acoustic comparison reaches `pending`; passing the
            // spelling rules is not enough.
            decide(std::move(candidate), similarity, logProbs, frameDuration, cbw, marginSeconds, pending,
                   candidateEvidence);
        }
    }
    return finalizeReplacements(std::move(pending), modifiedWords, replacedIndices, replacements, candidateEvidence);
}

} // namespace norvox
