#pragma once

#include "Norvox/ASR/Common/TokenTiming.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Vocabulary/CTCMatchCandidate.hpp"
#include "Norvox/Vocabulary/CTCMatchResult.hpp"
#include "Norvox/Vocabulary/CandidateEvidence.hpp"
#include "Norvox/Vocabulary/CandidateEvidenceCollector.hpp"
#include "Norvox/Vocabulary/CandidateEvidenceOutput.hpp"
#include "Norvox/Vocabulary/CandidateMatch.hpp"
#include "Norvox/Vocabulary/CtcKeywordSpotter.hpp"
#include "Norvox/Vocabulary/CtcTokenizer.hpp"
#include "Norvox/Vocabulary/CustomVocabularyContext.hpp"
#include "Norvox/Vocabulary/IndexRange.hpp"
#include "Norvox/Vocabulary/NormalizedForm.hpp"
#include "Norvox/Vocabulary/PendingReplacement.hpp"
#include "Norvox/Vocabulary/RescoreOutput.hpp"
#include "Norvox/Vocabulary/RescoringResult.hpp"
#include "Norvox/Vocabulary/VocabularyRescorerConfig.hpp"
#include "Norvox/Vocabulary/VocabularyRescorerOptions.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace norvox {

// Rewrites a recognised transcript with the user's vocabulary terms, span by span: a span that
// resembles a term (string similarity) is decided by a constrained-CTC comparison of the term's
// tokens against the transcript words' tokens over the same audio frames, competing winners are
// arbitrated, and the text is rebuilt. It holds a copy of the keyword spotter (for the
// constrained scores), the vocabulary, the CTC tokenizer, a logger and its configuration.
// An immutable value: copies share the tokenizer, and any number of threads may rescore at once.
class VocabularyRescorer {
public:
    using Config = VocabularyRescorerConfig;
    using Options = VocabularyRescorerOptions;
    using RescoringResult = norvox::RescoringResult;
    using RescoreOutput = norvox::RescoreOutput;
    using CandidateEvidence = norvox::CandidateEvidence;
    using CandidateEvidenceOutput = norvox::CandidateEvidenceOutput;
    using CandidateOrigin = norvox::CandidateOrigin;
    using LegacyApplicationOutcome = norvox::LegacyApplicationOutcome;

    // The rescorer's own word record (the recognizer's WordTiming has another shape).
    struct WordTiming {
        std::string word;                     // without the word-boundary marker
        double startTime = 0;                 // start of the word's first token, seconds
        double endTime = 0;                   // end of its last token, seconds
        std::optional<IndexRange> tokenRange; // its tokens; absent when skipped tokens lie inside

        friend bool operator==(const WordTiming&, const WordTiming&) = default;
    };

    // A word and its distance from a time.
    struct NearestWord {
        std::size_t index = 0;
        double delta = 0; // seconds
    };

    // `ctcTokenizer` may be null: the passes then make no acoustic comparison.
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, Options options = {});

    // A rescorer with the tokenizer of `ctcModelDirectory` (none: CtcTokenizer's default folder),
    // read in the file system of the spotter's pair, and the default options (term-centric, no
    // debug lines). The tokenizer's errors are thrown.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    const CtcKeywordSpotter& spotter() const { return spotter_; }
    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const { return ctcTokenizer_; }
    const Config& config() const { return config_; }
    const Options& options() const { return options_; }

    // --- Normalisation and similarity ---

    // Lower case; letters, marks, numbers, "'" and "-" kept; blanks, tabs and line feeds
    // separate (once); everything else dropped without a trace; ends trimmed.
    static std::string normalizeForSimilarity(std::string_view text);
    // 1 − edit distance / the longer character count, of the lower-cased texts; 1 for two empty ones.
    static float stringSimilarity(std::string_view a, std::string_view b);
    // The forms of a term and then its aliases, each normal form once (the first wins), empty ones left out.
    static std::vector<NormalizedForm> normalizedForms(std::string_view canonicalTerm,
                                                       const std::vector<std::string>& aliases);
    // The forms of a term with the aliases of every vocabulary term spelled the same (any case).
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
    // The normal forms of every term and alias of the vocabulary.
    std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
    // The replacement with its first character upper-cased when the original's is upper case
    // and the replacement's lower case; else the replacement unchanged.
    static std::string preserveCapitalization(std::string_view original, std::string_view replacement);

    // --- Word timings and text alignment ---

    // Words from token timings: a token starting with U+2581 or a blank opens a word; empty,
    // "<blank>" and "<pad>" tokens are skipped (inside a word they drop its token range).
    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
    // The tokens of consecutive words whose token ranges touch; none otherwise.
    static std::optional<IndexRange> tokenRange(const std::vector<std::size_t>& wordIndices,
                                                const std::vector<WordTiming>& wordTimings);
    // The word whose midpoint is closest to `center` (the earlier on ties); none without words.
    static std::optional<NearestWord> nearestWord(const std::vector<WordTiming>& wordTimings, double center);
    // The bytes [lower, upper) of `text` when both fall on character boundaries inside it.
    static std::optional<std::string> substring(std::string_view text, IndexRange utf8Range);
    // Where each word stands in the text, as UTF-8 byte ranges without wrapping quotation marks
    // and trailing sentence punctuation: only when the words can be placed literally, in order,
    // with nothing but non-alphanumeric characters between them, in exactly one way; otherwise
    // every range is absent.
    static std::vector<std::optional<IndexRange>> alignBaseWordsToUTF8Ranges(std::string_view baseText,
                                                                             const std::vector<std::string>& baseWords);

    // --- One candidate's acoustic decision ---

    // Scores the term's tokens (and its unprefixed encoding) and the phrase's tokens inside the
    // span's frames widened by the margin; the term replaces when its score plus the adaptive
    // weight beats the phrase's. A frame duration that is not positive and finite, or span times
    // that are not finite, make no comparison.
    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbs& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;
    // A reason that quotes a numeric comparison (" > " or " <= "), rewritten for evidence whose
    // scores were not all finite.
    static std::string nonNumericComparisonReason(const std::string& legacyReason, bool comparisonWasPerformed,
                                                  bool comparisonPassed);

    // --- Arbitration, evidence and finalisation ---

    // Appends the candidate's record to the collector and gives its id; none without a collector.
    static std::optional<std::size_t> recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                              const CTCMatchResult& result,
                                                              CandidateEvidenceCollector* candidateEvidence);
    // The pending replacements ranked by similarity bucket (0.05 wide, higher first), then
    // shorter span, then higher similarity, then their order; each kept when none of its words
    // is taken yet by `occupiedIndices` or a better-ranked one.
    static std::vector<PendingReplacement> arbitratePendingReplacements(std::vector<PendingReplacement> pending,
                                                                        const std::set<std::size_t>& occupiedIndices);
    // Passed records read `applied` when their id was applied, else `supersededByOverlap`.
    static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                        const std::set<std::size_t>& appliedCandidateIDs);

    // A word of the transcript as finalisation rewrites it.
    struct ModifiedWord {
        std::string word;
        double startTime = 0;
        double endTime = 0;
    };
    // Applies the accepted replacements (the first word of a span takes the term, the others are
    // emptied) and rebuilds the text from the non-empty words, one space between them.
    RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                       std::vector<ModifiedWord>& modifiedWords, std::set<std::size_t>& replacedIndices,
                                       std::vector<RescoringResult>& replacements,
                                       CandidateEvidenceCollector* candidateEvidence) const;

    // --- Candidate search and admission rules ---

    // The 122 English function and common words whose single-word spans are never replaced,
    // and the 83 of them that raise a span's threshold to 0.85.
    static const std::unordered_set<std::string>& stopwords();
    static const std::unordered_set<std::string>& multiWordStopwords();
    // The terms that resemble a normalised word, alone or glued to up to three following
    // normalised words (nearest first), best first: by a scan of every term, or through the
    // BK-tree when the options ask for it and hold one. A term's own threshold replaces
    // `minSimilarity`; `searchFloor` widens the tree's radius.
    std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity,
                                                          std::optional<float> searchFloor = std::nullopt) const;
    // A word of at most 4 characters under 0.75 of the term's length needs at least 0.8.
    float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                float currentSimilarity, float minSimilarity) const;
    struct StopwordDecision {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0;
    };
    // A single stopword is never replaced; a span with a multi-word stopword needs 0.85.
    StopwordDecision checkStopwordRules(const std::string& normalizedWord, std::size_t spanLength,
                                        const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                        float currentSimilarity) const;

    // --- The rescoring passes ---

    // Candidates from spotter detections over the log-probabilities, mapped to the words they
    // overlap in time (or the nearest word within 0.5 s), each decided like the others.
    void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
                                          double frameDuration, float cbw, double marginSeconds,
                                          const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                          std::vector<PendingReplacement>& pendingReplacements,
                                          CandidateEvidenceCollector* candidateEvidence) const;
    // The first run of consecutive words overlapping [start, end], or the nearest word when its
    // midpoint lies within `fallbackRadius` seconds of the middle; nothing for start >= end.
    std::vector<std::size_t> wordIndices(const std::vector<WordTiming>& wordTimings, double start, double end,
                                         double fallbackRadius) const;
    // Term by term: multi-word forms against spans of 2 to 4 words, then single-word forms
    // against each word (glued to the next one or two when that fits better), then the spotter
    // rescue for vocabularies of at most 10 terms.
    RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;
    // Word by word: the candidate search's terms for each word, filtered by the admission rules.
    RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;

    // --- Entry points on token timings ---

    // The pass the options choose, over the words of the token timings. A frame duration that
    // is not positive and finite gives the transcript unchanged, as no frames do.
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const CtcLogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
                                  float minSimilarity) const;
    // The same pass with evidence: one record per evaluated candidate, outcomes reconciled.
    CandidateEvidenceOutput ctcTokenEvaluateCandidates(const std::string& transcript,
                                                       const std::vector<TokenTiming>& tokenTimings,
                                                       const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity) const;

private:
    void debug(const std::string& line) const;
    // The first lines a pass writes in debug mode: its name, its counts and its parameters.
    void debugPassHeader(const std::string& pass, const std::string& counts, double frameDuration, float cbw,
                         double marginSeconds, float minSimilarity) const;
    // The chosen pass (word-centric with useBKTree), or the transcript unchanged when the frame
    // duration is not positive and finite.
    RescoreOutput runPass(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                          const CtcLogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
                          float minSimilarity, CandidateEvidenceCollector* candidateEvidence) const;
    // Evaluates a candidate, records its evidence and keeps it pending when the term wins.
    void decide(CTCMatchCandidate candidate, float rankSimilarity, const CtcLogProbs& logProbs, double frameDuration,
                float cbw, double marginSeconds, std::vector<PendingReplacement>& pending,
                CandidateEvidenceCollector* candidateEvidence) const;
    // The transcript unchanged, or the pass's words prepared for finalisation.
    static RescoreOutput unchanged(const std::string& transcript);
    static std::vector<ModifiedWord> modifiedWordsOf(const std::vector<WordTiming>& wordTimings);

    AppLogger logger_;
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    Config config_;
    Options options_;
};

} // namespace norvox
