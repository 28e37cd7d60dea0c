// The acoustic decision on one candidate: the term's tokens against the transcript words'
// tokens, scored inside the same frames.
#include "Norvox/Vocabulary/DiagnosticText.hpp"
#include "Norvox/Vocabulary/MinusInfinity.hpp"
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"

#include <cmath>

namespace norvox {
namespace {

using diagnostictext::fixed;

// NaN and infinities become no value. That includes the minus infinity used as a score when
// nothing could be compared.
std::optional<float> finiteScore(float value) {
    return std::isfinite(value) ? std::optional<float>(value) : std::nullopt;
}

// A time in frames, truncated; none when it is not finite or the quotient leaves the 64-bit range.
std::optional<std::int64_t> framesOf(double seconds, double frameDuration) {
    const double frames = seconds / frameDuration;
    // Slightly below 2^63, about 9.22e18, so every quotient that passes the test fits the 64-bit
    // integer it is cast to.
    constexpr double limit = 9.0e18;
    if (!std::isfinite(frames) || std::fabs(frames) >= limit) return std::nullopt;
    return static_cast<std::int64_t>(frames);
}

// A stretch of audio given as frame indices. windowOf keeps start from going below zero and end
// from going above the number of frames.
struct FrameWindow {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

std::optional<FrameWindow> windowOf(const CTCMatchCandidate& candidate, std::size_t frameCount, double frameDuration,
                                    double marginSeconds) {
    if (!(frameDuration > 0) || !std::isfinite(frameDuration)) return std::nullopt;
    const auto margin = framesOf(marginSeconds, frameDuration);
    const auto start = framesOf(candidate.spanStartTime, frameDuration);
    const auto end = framesOf(candidate.spanEndTime, frameDuration);
    if (!margin || !start || !end) return std::nullopt;
    // The margin widens the span on both sides before clipping. With frames of 0.125 s, a margin
    // of 0.5 s and a span from 2 s to 3 s, frames 16 and 24 become 12 and 28; if the audio has
    // just 20 frames, the end is cut to 20.
    return FrameWindow{std::max<std::int64_t>(0, *start - *margin),
                       std::min<std::int64_t>(*end + *margin, static_cast<std::int64_t>(frameCount))};
}

std::string firstWord(const std::string& phrase) {
    const auto start = phrase.find_first_not_of(' ');
    if (start == std::string::npos) return phrase;
    // Without a following space, find returns npos. The count is then still far larger than the
    // rest of the string, and substr stops at its end, so a one-word phrase comes back whole.
    return phrase.substr(start, phrase.find(' ', start) - start);
}

// Builds the result for a candidate that could not be compared. The two decision flags are left at
// their defaults, while a vocabulary score that was already computed is kept for the evidence
// record.
CTCMatchResult notCompared(const CTCMatchCandidate& candidate, float vocabScore, std::string reason) {
    CTCMatchResult result;
    result.originalScore = minusInfinity;
    result.boostedVocabScore = vocabScore;
    result.rawVocabularyCTCScore = finiteScore(vocabScore);
    result.replacement = candidate.vocabTerm;
    result.reason = std::move(reason);
    return result;
}

} // namespace

CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbs& logProbs,
                                                    double frameDuration, float cbw, double marginSeconds) const {
    const auto window = windowOf(candidate, logProbs.size(), frameDuration, marginSeconds);
    if (!window) {
        debug("  [WARN] No frames for '" + candidate.originalPhrase + "' - skipping CTC comparison");
        return notCompared(candidate, minusInfinity, "No frames for the span");
    }
    // Both sides are scored through this one function over the same frames. Scores taken from
    // different windows could not be weighed against each other.
    const auto score = [&](const std::vector<int>& tokens) {
        return spotter_.ctcWordSpotConstrained(logProbs, tokens, window->start, window->end).score;
    };
    float vocabScore = score(candidate.vocabTokens);
    // Tested only after the term has been scored, because that needs just the candidate's own
    // tokens. The score then still reaches the evidence.
    if (!ctcTokenizer_) {
        debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
        return notCompared(candidate, vocabScore, "No tokenizer available");
    }
    const auto* chosen = &candidate.vocabTokens;
    const auto alternative = ctcTokenizer_->encodeWithoutBoundary(candidate.vocabTerm);
    // The term can be tokenized in two ways, and the better scoring one represents it. An
    // identical sequence is not scored twice, and on a tie the candidate's own tokens stay in use.
    if (!alternative.empty() && alternative != candidate.vocabTokens) {
        const float alternativeScore = score(alternative);
        if (alternativeScore > vocabScore) {
            vocabScore = alternativeScore;
            // Points at a local that lives until the function returns. The address matters as
            // well: the debug output compares it to say which tokenization won.
            chosen = &alternative;
        }
    }
    const auto originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (originalTokens.empty()) {
        debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        return notCompared(candidate, vocabScore, "Empty tokens for original phrase");
    }
    const float originalScore = score(originalTokens);
    // The boost is worked out from the number of tokens in the sequence that won, so this line
    // must follow the choice between the two. It is added to the term's side only.
    const float effectiveBoost = config_.adaptiveCbw(cbw, static_cast<std::int64_t>(chosen->size()));
    const float boosted = vocabScore + effectiveBoost;
    // The comparison is strict, so a tie keeps the transcript. With the original at -2.0 and the
    // term at -3.0, a boost of 1.0 gives -2.0 and keeps the original, while a boost of 1.5 gives
    // -1.5 and replaces it. A NaN on either side also keeps the original.
    const bool replace = originalScore < boosted;
    const std::string comparator = replace ? ">" : "<=";

    CTCMatchResult result;
    result.shouldReplace = replace;
    result.comparisonWasPerformed = true;
    result.originalScore = originalScore;
    result.boostedVocabScore = boosted;
    // The raw fields hold the scores before the boost, whereas boostedVocabScore includes it. Each
    // is empty when its number is not finite.
    result.rawVocabularyCTCScore = finiteScore(vocabScore);
    result.rawOriginalCTCScore = finiteScore(originalScore);
    result.effectiveBoost = finiteScore(effectiveBoost);
    // The capitalization model is the first word of the phrase, even when the span covers several
    // words.
    result.replacement = preserveCapitalization(firstWord(candidate.originalPhrase), candidate.vocabTerm);
    // nonNumericComparisonReason recognizes a comparison text by the " > " or " <= " written here.
    // A change to this spacing or to the comparators has to be made there too.
    result.reason = std::string(candidate.spanLength < 2 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") + ": '" +
                    candidate.vocabTerm + "'=" + fixed(boosted) + " " + comparator + " '" + candidate.originalPhrase +
                    "'=" + fixed(originalScore);

    // The guard avoids assembling these strings for each candidate when debugging is off.
    if (options_.debugMode) {
        const std::string weight = config_.useAdaptiveThresholds
                                       ? "adaptive=" + fixed(effectiveBoost) +
                                             " (base=" + diagnostictext::shortest(cbw) +
                                             ", tokens=" + std::to_string(chosen->size()) + ")"
                                       : fixed(cbw);
        debug("  " + std::string(candidate.spanLength >= 2 ? "[MULTI] " : "") + "'" + candidate.originalPhrase +
              "' vs '" + candidate.vocabTerm + "' (sim=" + fixed(candidate.similarity) +
              ", span=" + std::to_string(candidate.spanLength) + ")");
        debug("    TDT span: [" + fixed(candidate.spanStartTime) + "-" + fixed(candidate.spanEndTime) + "s]");
        debug("    CTC('" + candidate.originalPhrase + "'): " + fixed(originalScore));
        debug("    CTC('" + candidate.vocabTerm + "' [" +
              (chosen == &candidate.vocabTokens ? "boundary" : "no-boundary") + "]): " + fixed(vocabScore) +
              " + cbw=" + weight + " = " + fixed(boosted));
        debug("    -> " + std::string(replace ? "REPLACE" : "KEEP") + " (vocab " + comparator + " original)");
    }
    return result;
}

std::string VocabularyRescorer::nonNumericComparisonReason(const std::string& legacyReason, bool comparisonWasPerformed,
                                                           bool comparisonPassed) {
    // A reason without a comparator, such as "No frames for the span", quotes no scores and is
    // passed through as it is. Only texts that look like a score comparison are reworded.
    if (legacyReason.find(" > ") == std::string::npos && legacyReason.find(" <= ") == std::string::npos) {
        return legacyReason;
    }
    if (!comparisonWasPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
    return std::string("CTC comparison ") + (comparisonPassed ? "passed" : "rejected") +
           ": one or more finite diagnostic scores were unavailable";
}

} // namespace norvox
