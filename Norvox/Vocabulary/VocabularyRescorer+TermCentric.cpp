// The term-centric pass: for each term, the spans of the transcript that resemble one of its forms.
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

// Similarity at which a following word counts as a match of its own and is not glued to the word
// before it. One edit against a 12-character form gives 1 - 1/12 = 0.917 and blocks the glue; one
// edit against 8 characters gives 0.875 and does not.
constexpr float glueBlockingSimilarity = 0.9f;

// The form most similar to `text`, strictly from 0: the first wins ties, 0 leaves none.
struct BestForm {
    float similarity = 0;
    // Empty when the canonical spelling matched best, and also when nothing matched; only a
    // similarity of 0 tells the second case.
    std::optional<std::string> alias;
};

// The forms arrive with the canonical term ahead of its aliases, so on a tie the match is credited
// to the term and `alias` stays empty.
BestForm bestForm(const std::vector<const NormalizedForm*>& forms, const std::string& text) {
    BestForm best;
    for (const auto* form : forms) {
        const float similarity = VocabularyRescorer::stringSimilarity(text, form->normalized);
        if (similarity > best.similarity) best = {similarity, form->matchedAlias};
    }
    return best;
}

// Consecutive word indices: first 4 and count 2 give {4, 5}.
std::vector<std::size_t> indicesFrom(std::size_t first, std::size_t count) {
    std::vector<std::size_t> indices(count);
    for (std::size_t i = 0; i < count; ++i)
        indices[i] = first + i;
    return indices;
}

} // namespace

// Scanning only collects winners in `pending`; the words stay as recognised until
// finalizeReplacements. Each term therefore sees the original transcript, whatever earlier terms
// have won, and winners that overlap are settled at the end rather than by vocabulary order.
RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence) const {
    if (wordTimings.empty() || logProbs.empty()) return unchanged(transcript);
    debugPassHeader("Term-Centric",
                    "Words: " + std::to_string(wordTimings.size()) + ", Frames: " + std::to_string(logProbs.size()),
                    frameDuration, cbw, marginSeconds, minSimilarity);

    auto modifiedWords = modifiedWordsOf(wordTimings);
    std::set<std::size_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    // Built once for the whole pass. It also holds the forms of the term being scanned, which is
    // why readsAsOtherTerm has to subtract them.
    const auto vocabularySet = buildVocabularyNormalizedSet();
    // Both lists keep one entry per timing, even when a word normalises to nothing, so one index
    // addresses `words`, `normalizedWords` and `wordTimings` alike.
    std::vector<std::string> words, normalizedWords;
    for (const auto& timing : wordTimings) {
        words.push_back(timing.word);
        normalizedWords.push_back(normalizeForSimilarity(timing.word));
    }
    const auto wordCount = words.size();
    // Builds the candidate for `length` words from `first`. It dereferences the term's search
    // tokens and reads the word at first + length - 1, so callers must have checked the tokens and
    // that the span is at least one word long and ends inside the transcript. For first 4 and
    // length 2 the times run from the start of word 4 to the end of word 5.
    const auto candidateOver = [&](CandidateOrigin origin, std::string phrase, const CustomVocabularyTerm& term,
                                   std::optional<std::string> alias, float similarity, std::size_t first,
                                   std::size_t length) {
        const auto span = indicesFrom(first, length);
        return CTCMatchCandidate{origin,
                                 std::move(phrase),
                                 term.text(),
                                 std::move(alias),
                                 *term.searchTokens(),
                                 similarity,
                                 length,
                                 span,
                                 tokenRange(span, wordTimings),
                                 wordTimings[first].startTime,
                                 wordTimings[first + length - 1].endTime};
    };

    for (const auto& term : vocabulary_.terms) {
        // Counted in graphemes, not bytes, so an accented letter is one character. The same length
        // later decides how many words may be glued.
        const auto termLength = platform::unicode::graphemeCount(term.text());
        // Clamping at 0 matters because the cast is to an unsigned type: a minimum of -1 would
        // become a huge number and every term would be skipped.
        if (termLength < static_cast<std::size_t>(std::max(0, vocabulary_.minTermLength))) {
            debug("  Skipping '" + term.text() + "': too short (" + std::to_string(termLength) + " < " +
                  std::to_string(vocabulary_.minTermLength) + " chars)");
            continue;
        }
        const auto& tokens = term.searchTokens();
        const auto forms = buildNormalizedForms(term);
        // This check is what allows candidateOver to dereference the tokens. The forms are empty
        // when the term and its aliases hold only dropped characters, such as "!!!".
        if (!tokens || tokens->empty() || forms.empty()) continue;
        std::unordered_set<std::string> formSet;
        // These point into `forms`, which must neither change nor go out of scope while the term
        // is being scanned.
        std::vector<const NormalizedForm*> multi, single;
        for (const auto& form : forms) {
            formSet.insert(form.normalized);
            (form.wordCount > 1 ? multi : single).push_back(&form);
        }
        // Only the canonical spelling counts as already correct. A span that equals an alias is
        // still a candidate, which is how an alias gets rewritten to its term.
        const auto termNorm = normalizeForSimilarity(term.text());
        const float threshold = term.minSimilarity().value_or(minSimilarity);
        // A span that spells a form of another term is left to that term. With "anna" and "hanna"
        // both in the vocabulary, the word "hanna" is not offered to "anna" although their
        // similarity is 0.8. A spelling shared by both terms is not held back.
        const auto readsAsOtherTerm = [&](const std::string& normalized) {
            return vocabularySet.contains(normalized) && !formSet.contains(normalized);
        };

        if (!multi.empty()) {
            // Dereferencing both iterators relies on `multi` being non-empty.
            const auto [fewest, most] = std::minmax_element(
                multi.begin(), multi.end(), [](auto* a, auto* b) { return a->wordCount < b->wordCount; });
            const auto lo = std::max<std::size_t>((*fewest)->wordCount, 2);
            // One word more than the longest form is allowed, to cover a term the recogniser split
            // further, but never more than four. Forms of 2 and 3 words give spans of 2 to 4; a
            // lone form of 5 words gives lo 5 and hi 4, so no span is tried.
            const auto hi = std::min<std::size_t>((*most)->wordCount + 1, 4);
            // No span lengths when lo > hi, or when the transcript is shorter than lo.
            const auto last = wordCount >= lo ? hi : 0;
            for (auto length = lo; length <= last; ++length) {
                for (std::size_t k = 0; k + length <= wordCount; ++k) {
                    const auto phrase = joined(words, k, length);
                    // Normalising the whole phrase, rather than joining normalised words, lets a
                    // word made only of dropped punctuation vanish without leaving a double blank
                    // that would count as an edit.
                    const auto normalized = normalizeForSimilarity(phrase);
                    if (normalized.empty()) continue;
                    const auto best = bestForm(multi, normalized);
                    if (normalized == termNorm) continue;
                    if (readsAsOtherTerm(normalized)) {
                        debug("  [MULTI] Skipping '" + term.text() + "': phrase '" + phrase +
                              "' matches another vocab term");
                        continue;
                    }
                    // A term's own threshold can raise the multi-word floor but not lower it.
                    if (best.similarity < std::max(threshold, ContextBiasingConstants::multiWordSimilarityFloor))
                        continue;
                    decide(candidateOver(CandidateOrigin::termCentricMultiWord, phrase, term, best.alias,
                                         best.similarity, k, length),
                           best.similarity, logProbs, frameDuration, cbw, marginSeconds, pending, candidateEvidence);
                }
            }
        }

        if (single.empty()) continue;
        // Each word is tried alone first, then glued to its neighbours. `best` and `span` describe
        // the leading reading, and the admission rules below depend on which one won.
        for (std::size_t p = 0; p < wordCount; ++p) {
            const auto& nw = normalizedWords[p];
            if (nw.empty() || nw == termNorm) continue;
            if (readsAsOtherTerm(nw)) {
                debug("  Skipping '" + term.text() + "': word '" + words[p] + "' matches another vocab term");
                continue;
            }
            auto best = bestForm(single, nw);
            std::size_t span = 1;
            // Null past the end of the transcript, so the glue conditions test the pointer before
            // the text.
            const std::string* next = p + 1 < wordCount ? &normalizedWords[p + 1] : nullptr;
            const std::string* second = p + 2 < wordCount ? &normalizedWords[p + 2] : nullptr;
            const auto closeTo = [&](const std::string& word) {
                return std::any_of(single.begin(), single.end(), [&](auto* form) {
                    return stringSimilarity(word, form->normalized) >= glueBlockingSimilarity;
                });
            };
            // Takes the glued reading only when it is strictly better, so a tie keeps the shorter
            // span. For the form "kubernetes", "kuber" alone scores 0.5 and "kuber" + "netes"
            // scores 1, which sets the span to 2.
            const auto glue = [&](const std::string& glued, std::size_t length) {
                for (const auto* form : single) {
                    const float similarity = stringSimilarity(glued, form->normalized);
                    if (similarity > best.similarity) {
                        best = {similarity, form->matchedAlias};
                        span = length;
                    }
                }
            };
            // The words are joined without a blank because single-word forms contain none. Terms
            // under four characters are compared with the lone word only.
            if (next && !next->empty() && termLength >= 4 && !closeTo(*next)) glue(nw + *next, 2);
            // Runs even when the two-word glue has succeeded, and must then beat that result.
            // Either neighbour being a close match by itself rules it out.
            if (next && !next->empty() && second && !second->empty() && termLength >= 8 && !closeTo(*next) &&
                !closeTo(*second)) {
                glue(nw + *next + *second, 3);
            }
            // A glued span is held to the multi-word floor, and a stopword inside it raises the
            // bar instead of ruling it out.
            if (span > 1) {
                float required = std::max(threshold, ContextBiasingConstants::multiWordSimilarityFloor);
                const std::vector<std::string> spanWords(normalizedWords.begin() + static_cast<std::ptrdiff_t>(p),
                                                         normalizedWords.begin() +
                                                             static_cast<std::ptrdiff_t>(p + span));
                if (std::any_of(spanWords.begin(), spanWords.end(),
                                [](const auto& w) { return multiWordStopwords().contains(w); })) {
                    required = std::max(required, ContextBiasingConstants::stopwordSpanSimilarity);
                    debug("    [STOPWORD] span '" + joined(spanWords, 0, span) +
                          "' contains stopword, raising threshold to " + fixed(required));
                }
                if (best.similarity < required) continue;
            } else {
                // The length rule measures against the canonical term, even when the best form is
                // an alias.
                const float required = checkLengthRatioRules(nw, term.text(), best.similarity, threshold);
                // Applies only when the word stands alone: no similarity can get it replaced, yet
                // the same word may still open a glued span above.
                if (stopwords().contains(nw)) {
                    debug("    [STOPWORD] '" + nw + "' is a stopword, skipping replacement with '" + term.text() + "'");
                    continue;
                }
                if (best.similarity < required) continue;
            }
            // The phrase keeps the transcript's own spelling; normalised text serves only for
            // comparing.
            const auto phrase = span == 1 ? words[p] : joined(words, p, span);
            decide(candidateOver(CandidateOrigin::termCentricSingleWord, phrase, term, best.alias, best.similarity, p,
                                 span),
                   best.similarity, logProbs, frameDuration, cbw, marginSeconds, pending, candidateEvidence);
        }
    }

    // Rescue candidates go into the same `pending` list before finalisation, so they compete for
    // words with those found by spelling.
    if (config_.spotterRescueEnabled &&
        vocabulary_.terms.size() <= static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold)) {
        collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds, vocabularySet,
                                         pending, candidateEvidence);
    }
    return finalizeReplacements(std::move(pending), modifiedWords, replacedIndices, replacements, candidateEvidence);
}

} // namespace norvox
