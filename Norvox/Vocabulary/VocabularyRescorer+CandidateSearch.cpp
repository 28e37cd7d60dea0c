// Which terms are plausible for which words: the candidate search of the word-centric pass and
// the admission rules for short words and function words.
#include "Norvox/Vocabulary/ContextBiasingConstants.hpp"
#include "Norvox/Vocabulary/DiagnosticText.hpp"
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"
#include "Norvox/Vocabulary/WordLists.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

using diagnostictext::fixed;
using wordlists::joined;

// Lengths are counted in graphemes and not in bytes, so an accented letter weighs as much as a
// plain one in the ratios, radii and minimum lengths below.
std::size_t characterCount(std::string_view text) { return platform::unicode::graphemeCount(text); }

// Similarity of a glued word and a term, damped by how much their lengths differ.
float gluedSimilarity(const std::string& glued, const std::string& term) {
    const auto a = static_cast<float>(characterCount(glued));
    const auto b = static_cast<float>(characterCount(term));
    const float longer = std::max(a, b);
    // Two empty strings would divide zero by zero, hence the separate case. With lengths 4 and 9
    // the factor is sqrt(4/9), about 0.67, so a raw similarity of 0.9 counts as about 0.6. Equal
    // lengths leave the similarity as it is.
    const float damping = longer == 0 ? 1.0f : std::sqrt(std::min(a, b) / longer);
    return VocabularyRescorer::stringSimilarity(glued, term) * damping;
}

// A tree radius: the truncated value, capped; nothing (−1) for a value that is not a number.
int radiusOf(float value, int cap) {
    // NaN has to be caught first: it fails both comparisons below and would reach the integer
    // cast, whose result is then undefined. The cap is tested before the cast for a similar
    // reason, as a huge value would not fit an int.
    if (std::isnan(value)) return -1;
    if (value >= static_cast<float>(cap)) return cap;
    return value <= -1.0f ? -1 : static_cast<int>(value);
}

std::unordered_set<std::string> wordSet(std::initializer_list<const char*> words) {
    return std::unordered_set<std::string>(words.begin(), words.end());
}

} // namespace

const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
    // Built once, on the first call, and shared afterwards. The entries are lower case and are
    // compared with normalized words by exact match.
    static const auto words = wordSet(
        {"a",    "an",   "the",   "some",  "any", "no",    "every", "each",  "all",   "and",    "or",      "but",
         "so",   "if",   "then",  "than",  "as",  "in",    "on",    "at",    "to",    "for",    "of",      "with",
         "by",   "from", "up",    "down",  "out", "about", "into",  "over",  "after", "before", "between", "under",
         "is",   "are",  "was",   "were",  "be",  "been",  "being", "am",    "have",  "has",    "had",     "do",
         "does", "did",  "will",  "would", "can", "could", "i",     "you",   "he",    "she",    "it",      "we",
         "they", "me",   "him",   "her",   "us",  "them",  "my",    "your",  "his",   "its",    "our",     "their",
         "this", "that", "these", "those", "who", "what",  "which", "where", "when",  "how",    "why"});
    return words;
}

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    static const auto words = [] {
        // Starts from a copy of the multi-word list, so this set contains all of it. The extra
        // words, such as "go" or "new", block a one-word replacement in checkStopwordRules but do
        // not raise the value for a longer span.
        auto all = multiWordStopwords();
        for (const char* word : {"go",   "goes", "went", "come", "comes", "came", "get",   "got",   "take",  "took",
                                 "make", "made", "say",  "said", "see",   "saw",  "know",  "knew",  "think", "thought",
                                 "just", "also", "only", "even", "still", "now",  "here",  "there", "very",  "well",
                                 "back", "way",  "own",  "new",  "old",   "good", "great", "first", "last"})
            all.insert(word);
        return all;
    }();
    return words;
}

// Collects the terms that could replace a span beginning at this word, trying the word alone,
// glued to its neighbours and joined to them with spaces. Nothing is deduplicated, so one term can
// be returned several times with different span lengths.
std::vector<CandidateMatch>
VocabularyRescorer::findCandidateTermsForWord(const std::string& normalizedWord,
                                              const std::vector<std::string>& adjacentNormalized, float minSimilarity,
                                              std::optional<float> searchFloor) const {
    std::vector<CandidateMatch> matches;
    if (normalizedWord.empty()) return matches;
    const auto& next = adjacentNormalized;
    const auto admit = [&](const CustomVocabularyTerm& term, float similarity, std::size_t span) {
        // A term's own minimum replaces the general one, whether it is higher or lower. A
        // similarity equal to the minimum is admitted.
        if (term.minSimilarity().value_or(minSimilarity) <= similarity) matches.push_back({term, similarity, span});
    };
    const bool hasNext = !next.empty() && !next[0].empty();
    // An empty neighbour ends the gluing: the second one is used only if the first has text, so a
    // glued form never skips over a word.
    const bool hasSecond = hasNext && next.size() >= 2 && !next[1].empty();
    const auto twoGlued = hasNext ? normalizedWord + next[0] : std::string();
    const auto threeGlued = hasSecond ? twoGlued + next[1] : std::string();
    // Three glued words are tried only from six characters upwards; "a", "b" and "cd" together
    // make four and are left out.
    const bool triesThree = hasSecond && characterCount(threeGlued) >= 6;

    // Both the flag and a tree are needed. With the flag set but no tree, the search falls back to
    // comparing against every term of the vocabulary.
    if (options_.useBKTree && options_.bkTree) {
        // searchFloor can only lower the floor, which widens the tree search. What the wider
        // search brings in must still pass the minimum in admit, so a lower floor mainly helps
        // terms that carry a low minimum of their own.
        const float floor = std::min(minSimilarity, searchFloor.value_or(minSimilarity));
        const float f = 1.0f - floor;
        const auto cap = options_.bkTreeMaxDistance;
        const auto query = [&](const std::string& q, int radius, std::size_t span, bool glued) {
            for (const auto& result : options_.bkTree->search(q, radius)) {
                // The tree only shortlists by distance. Similarity is computed afresh for each
                // hit, with the length damping for glued words, and that figure decides admission.
                admit(result.term,
                      glued ? gluedSimilarity(q, result.normalizedText) : stringSimilarity(q, result.normalizedText),
                      span);
            }
        };
        const auto radius = [&](const std::string& q) {
            // Lengths below 3 count as 3, so short words keep some tolerance. With a floor of 0.6,
            // a two-letter word gets 0.4 * 3 = 1.2, cut to radius 1, where its true length would
            // give 0.8 and so 0.
            return radiusOf(f * static_cast<float>(std::max<std::size_t>(characterCount(q), 3)), cap);
        };
        query(normalizedWord, radius(normalizedWord), 1, false);
        if (!next.empty()) {
            if (hasNext) query(twoGlued, radius(twoGlued), 2, true);
            if (triesThree)
                query(threeGlued, radiusOf(f * static_cast<float>(characterCount(threeGlued)), cap), 3, true);
            // Here n counts the words of the phrase including the first one, so n - 1 neighbours
            // are joined on and a phrase has at most four words. Two neighbours give phrases of
            // two and three words.
            for (std::size_t n = 2; n <= std::min<std::size_t>(next.size() + 1, 4); ++n) {
                const auto phrase = normalizedWord + " " + joined(next, 0, n - 1);
                query(phrase, radius(phrase), n, false);
            }
        }
    } else {
        for (const auto& term : vocabulary_.terms) {
            const auto forms = normalizedForms(term.text(), {}); // the term's own form (aliases play no part)
            if (forms.empty()) continue;
            const auto& normalizedTerm = forms.front().normalized;
            // Glued words are compared only with one-word terms, and space-joined phrases only
            // with terms of several words. A term of several words is therefore never compared
            // with the first word alone on this path.
            if (forms.front().wordCount == 1) {
                admit(term, stringSimilarity(normalizedWord, normalizedTerm), 1);
                if (hasNext) admit(term, gluedSimilarity(twoGlued, normalizedTerm), 2);
                if (triesThree) admit(term, gluedSimilarity(threeGlued, normalizedTerm), 3);
            } else {
                for (std::size_t k = 1; k <= std::min<std::size_t>(next.size(), 3); ++k) {
                    admit(term, stringSimilarity(normalizedWord + " " + joined(next, 0, k), normalizedTerm), k + 1);
                }
            }
        }
    }
    // The best similarity comes first, and on a tie the longer span. Entries equal in both keep
    // the order in which they were found.
    std::stable_sort(matches.begin(), matches.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return matches;
}

// Returns the minimum similarity to apply, not a similarity. It rises only if the word is both
// short in itself and short relative to the term; otherwise minSimilarity comes back unchanged.
float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
    const auto wordLength = characterCount(normalizedWord);
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(characterCount(vocabTerm));
    // The negated comparison also covers an empty term: dividing by its zero length gives infinity
    // or NaN, neither of which is below the threshold, so the minimum stays as it was.
    if (!(ratio < ContextBiasingConstants::lengthRatioThreshold) ||
        wordLength > static_cast<std::size_t>(ContextBiasingConstants::shortWordMaxLength)) {
        return minSimilarity;
    }
    const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
    // Logged only for candidates that would have met the lower minimum, so the debug output shows
    // the cases where the raise can matter.
    if (currentSimilarity >= minSimilarity) {
        debug("    [LENGTH] '" + normalizedWord + "' too short (ratio=" + fixed(ratio) + "), raising threshold to " +
              fixed(raised));
    }
    return raised;
}

// The flag in the result is true only for a single word found in the full stopword list, which
// rules the replacement out. A longer span is never ruled out here; it can only get a higher value
// in the second field.
VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord,
                                                                            std::size_t spanLength,
                                                                            const std::vector<std::string>& spanWords,
                                                                            const std::string& vocabTerm,
                                                                            float currentSimilarity) const {
    if (spanLength == 1) {
        if (stopwords().contains(normalizedWord)) {
            debug("    [STOPWORD] '" + normalizedWord + "' is a stopword, skipping replacement with '" + vocabTerm +
                  "'");
            return {true, currentSimilarity};
        }
        return {false, currentSimilarity};
    }
    const auto& multi = multiWordStopwords();
    // One function word anywhere in the span is enough, and only the shorter multi-word list
    // counts. The value passed in is lifted to the constant if it lies below it and kept if it is
    // already higher.
    if (std::any_of(spanWords.begin(), spanWords.end(), [&](const auto& w) { return multi.contains(w); })) {
        const float raised = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
        debug("    [STOPWORD] span '" + joined(spanWords) + "' contains stopword, raising threshold to " +
              fixed(raised));
        return {false, raised};
    }
    return {false, currentSimilarity};
}

} // namespace norvox
