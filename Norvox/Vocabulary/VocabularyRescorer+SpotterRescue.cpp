// Candidates anchored on keyword-spotter detections: for terms the transcript does not resemble
// but the audio may still hold.
#include "Norvox/Vocabulary/DiagnosticText.hpp"
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace norvox {
namespace {

using diagnostictext::fixed;

// The lowest detection score requested from the spotter. It only limits what is looked at; the
// similarity floor and the CTC comparison still follow.
constexpr float rescueMinScore = -10.0f;
// How far, in seconds, the nearest word may be from the middle of a detection that overlaps no
// word.
constexpr double rescueRadiusSeconds = 0.5;
// A detection that covers more words than this is dropped whole, not trimmed.
constexpr std::size_t rescueMaxWords = 4;

// Joins the words as the transcript spells them, which gives the original phrase later used for
// scoring and for capitalization.
std::string joinedWords(const std::vector<VocabularyRescorer::WordTiming>& words,
                        const std::vector<std::size_t>& indices) {
    std::string phrase;
    for (std::size_t i = 0; i < indices.size(); ++i)
        phrase += (i ? " " : "") + words[indices[i]].word;
    return phrase;
}

} // namespace

// Maps a detection to the words it overlaps in time, or to the single nearest word if there are
// none. The result is one consecutive run or empty, and the duplicate key built from it relies on
// that.
std::vector<std::size_t> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& wordTimings, double start,
                                                         double end, double fallbackRadius) const {
    std::vector<std::size_t> indices;
    // The negated test also rejects NaN times and detections of zero length, which get no fallback
    // word either. The check for an empty list matters further down, where the nearest word is
    // dereferenced without a test.
    if (wordTimings.empty() || !(start < end)) return indices;
    for (std::size_t i = 0; i < wordTimings.size(); ++i) {
        // Touching counts as overlap: a word that ends exactly at the start of the detection is
        // included, as is one that starts exactly at its end.
        if (wordTimings[i].endTime < start) continue;
        // Stops at the first word that starts after the detection, which assumes that the words
        // are in time order.
        if (wordTimings[i].startTime > end) break;
        if (!indices.empty() && indices.back() + 1 != i) break;
        indices.push_back(i);
    }
    if (!indices.empty()) return indices;
    const auto nearest = nearestWord(wordTimings, (start + end) / 2);
    const auto& word = wordTimings[nearest->index].word;
    const auto span = "  [SPOTTER-RESCUE] detection " + fixed(start) + "\u2013" + fixed(end) + "s overlaps no word; ";
    // A word exactly at the radius is still used.
    if (nearest->delta <= fallbackRadius) {
        debug(span + "using nearest '" + word + "' (" + fixed(nearest->delta) + "s away)");
        return {nearest->index};
    }
    debug(span + "nearest '" + word + "' is " + fixed(nearest->delta) + "s away (> " + fixed(fallbackRadius) +
          "s), skipped");
    return {};
}

// Looks for replacements starting from the audio: each detection is tied to words, filtered by
// cheap text checks, and only then handed to decide for the CTC comparison. Winners join the same
// pending list and still have to pass arbitration.
void VocabularyRescorer::collectSpotterAnchoredCandidates(
    const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs, double frameDuration, float cbw,
    double marginSeconds, const std::unordered_set<std::string>& vocabularyNormalizedSet,
    std::vector<PendingReplacement>& pendingReplacements, CandidateEvidenceCollector* candidateEvidence) const {
    auto detections = spotter_.detectKeywords(logProbs, frameDuration, vocabulary_, rescueMinScore);
    // Strongest detections go first so that, when a term is found twice over the same words, the
    // better one claims the entry in seen.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const KeywordDetection& a, const KeywordDetection& b) { return a.score > b.score; });
    std::unordered_set<std::string> seen;
    const auto& stop = stopwords();
    for (const auto& detection : detections) {
        const auto& term = detection.term;
        // A negative minimum is raised to 0 before the cast. As an unsigned number it would become
        // huge, and every term would be skipped as too short.
        if (platform::unicode::graphemeCount(term.text()) <
            static_cast<std::size_t>(std::max(0, vocabulary_.minTermLength)))
            continue;
        const auto indices = wordIndices(wordTimings, detection.startTime, detection.endTime, rescueRadiusSeconds);
        if (indices.empty() || indices.size() > rescueMaxWords) continue;
        // Term, first word and word count identify the case, since the indices are consecutive: a
        // term over words 4 and 5 gives a key ending in ":4:2".
        const auto key =
            term.textLowercased() + ":" + std::to_string(indices.front()) + ":" + std::to_string(indices.size());
        if (!seen.insert(key).second) continue;

        const auto phrase = joinedWords(wordTimings, indices);
        const auto normalizedPhrase = normalizeForSimilarity(phrase);
        const auto forms = buildNormalizedForms(term);
        // Covers the term itself, its other forms and any other entry in the vocabulary set. Words
        // that already read as vocabulary are left alone, even where the audio scores well for a
        // different term.
        const bool readsAsVocabulary =
            normalizedPhrase == normalizeForSimilarity(term.text()) ||
            std::any_of(forms.begin(), forms.end(), [&](const auto& f) { return f.normalized == normalizedPhrase; }) ||
            vocabularyNormalizedSet.contains(normalizedPhrase);
        if (readsAsVocabulary) continue;
        const auto& tokens = term.searchTokens();
        if (!tokens || tokens->empty()) continue;
        const auto isStopword = [&](std::size_t i) {
            return stop.contains(normalizeForSimilarity(wordTimings[i].word));
        };
        // Only a span made up entirely of stopwords is skipped; one other word is enough to let it
        // through. The full list is used here, for spans of several words as well.
        if (std::all_of(indices.begin(), indices.end(), isStopword)) continue;

        float best = 0;
        std::optional<std::string> alias;
        for (const auto& form : forms) {
            const float similarity = stringSimilarity(normalizedPhrase, form.normalized);
            // Starting from 0 with a strict comparison means that the first of equally good forms
            // wins, and that a form with no similarity never sets the alias.
            if (similarity > best) {
                best = similarity;
                alias = form.matchedAlias;
            }
        }
        const float configured =
            indices.size() == 1 ? config_.spotterRescueMinSimilarity : config_.spotterRescueMultiWordMinSimilarity;
        // A term's own minimum can only raise this floor, unlike in findCandidateTermsForWord,
        // where it replaces the general one. With 0.5 configured, a term minimum of 0.4 leaves
        // 0.5, and one of 0.7 gives 0.7.
        const float floor = std::max(configured, term.minSimilarity().value_or(0.0f));
        if (best < floor) {
            debug("  [SPOTTER-RESCUE] Skipping '" + term.text() + "' over '" + phrase + "': similarity " + fixed(best) +
                  " < floor " + fixed(floor) + " (span=" + std::to_string(indices.size()) + ")");
            continue;
        }
        // The times are those of the matched words and not of the detection, so the CTC comparison
        // covers the audio in which the original words were placed.
        CTCMatchCandidate candidate{CandidateOrigin::spotterRescue,
                                    phrase,
                                    term.text(),
                                    alias,
                                    *tokens,
                                    best,
                                    indices.size(),
                                    indices,
                                    tokenRange(indices, wordTimings),
                                    wordTimings[indices.front()].startTime,
                                    wordTimings[indices.back()].endTime};
        // decide returns nothing, so growth of the list is the sign that the candidate won. The
        // candidate has been moved away by then, which is why the message uses phrase and term.
        const auto before = pendingReplacements.size();
        decide(std::move(candidate), best, logProbs, frameDuration, cbw, marginSeconds, pendingReplacements,
               candidateEvidence);
        if (pendingReplacements.size() > before) {
            debug("  [SPOTTER-RESCUE] '" + phrase + "' \u2192 '" + term.text() + "' spotter=" + fixed(detection.score) +
                  ", sim=" + fixed(best));
        }
    }
}

} // namespace norvox
