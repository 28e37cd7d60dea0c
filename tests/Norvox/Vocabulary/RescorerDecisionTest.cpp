/*
 * Follows a candidate replacement through the rescorer's decision steps: scoring a vocabulary term
 * against the original words, ranking competing replacements, recording evidence and rewriting the
 * words. Scores come from small hand-made log-probability matrices in which chosen tokens are
 * heard at known frames, so expected windows and values can be worked out by hand. Later steps
 * skip the scoring and start from ready-made results built by the helpers here. Candidate
 * identifiers tie a pending replacement to its evidence record, whose outcome is settled only
 * after arbitration.
 */
#include "tests/Norvox/Vocabulary/RescorerFixture.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using R = VocabularyRescorer;
using vocabtest::blank;
using vocabtest::columns;
using vocabtest::encode;
using vocabtest::inf;
using vocabtest::LogProbMatrix;

constexpr double infinity = std::numeric_limits<double>::infinity();

// The similarity is fixed at 0.8, and the term's tokens come from the same tiny tokenizer that the
// matrices are built with. Callers change fields afterwards where a test needs other values.
CTCMatchCandidate candidate(const std::string& phrase, const std::string& term, double start, double end,
                            std::vector<std::size_t> span = {0}) {
    CTCMatchCandidate c;
    c.origin = CandidateOrigin::termCentricSingleWord;
    c.originalPhrase = phrase;
    c.vocabTerm = term;
    c.vocabTokens = encode(term);
    c.similarity = 0.8f;
    // The length is taken before the next line moves the vector away; in the other order it would
    // be 0.
    c.spanLength = span.size();
    c.spanIndices = std::move(span);
    c.spanStartTime = start;
    c.spanEndTime = end;
    return c;
}

TEST(VocabularyRescorerDecision, TheMarginWidensTheSpansFrames) {
    // 0.04 s frames: the span 1.00-1.40 s is frames 25..<35, with 2 margin frames 23..<37. The
    // term "q" is scored by its unprefixed encoding, the one frame that hears q.
    const auto rescorer = vocabtest::rescorer();
    const auto term = encode("q"); // the marker and q
    // The run puts the marker at the given frame and q one frame later. A start of 22 therefore
    // hears q at 23, the first frame inside, and 35 hears it at 36, the last one. Starts of 21 and
    // 36 put q at 22 and 37, just outside. The margin is rounded down: 0.1 / 0.04 = 2.5 becomes 2.
    for (const auto& [frame, inside] :
         std::vector<std::pair<int, bool>>{{21, false}, {22, true}, {35, true}, {36, false}}) {
        SCOPED_TRACE(frame);
        // The low background of -20 keeps a q outside the window far below the -5 limit checked
        // later, so a miss cannot be taken for a weak hit.
        const auto frames = LogProbMatrix(50, columns, blank, -20.0f).hearRun(frame, term, 0.99f);
        const auto result = rescorer.evaluateCTCMatch(candidate("x", "q", 1.00, 1.40), frames, 0.04, 3.0f, 0.1);
        ASSERT_TRUE(result.rawVocabularyCTCScore);
        if (inside) {
            // Only q counts, so the score is ln(0.99), about -0.01. With a start of 22 the marker
            // itself lies outside the window, and the prefixed encoding alone could not score this
            // well.
            EXPECT_NEAR(*result.rawVocabularyCTCScore, std::log(0.99f), 1e-4);
        } else {
            EXPECT_LT(*result.rawVocabularyCTCScore, -5.0f);
        }
    }
}

TEST(VocabularyRescorerDecision, TheTermReplacesOnlyWhenItsBoostedScoreIsHigher) {
    // "delta" is heard at frames 5..<11, the span 0.5-1.1 s.
    const auto frames = LogProbMatrix(40, columns, blank).hearRun(5, encode("delta"));
    // With the adaptive flag off the weight passed in is added as it is, which lets the table
    // state boosted scores directly: -0.11 + 0.5 = 0.39.
    const R::Config noBoost{false, 3, 1, 2.0f, 0, 0, true};
    struct Case {
        const char* name;
        CTCMatchCandidate candidate;
        float cbw;
        // Left empty where the decision hangs on a score not worked out by hand; the spelling and
        // the start of the reason are still checked.
        std::optional<bool> replace;
        std::string replacement;
        std::string reason;
    };
    // Swaps the stored tokens while keeping the term's text. Thirty tokens cannot fit in six
    // frames, so a finite score can come only from encoding the text again.
    const auto withTokens = [](CTCMatchCandidate c, std::vector<int> tokens) {
        c.vocabTokens = std::move(tokens);
        return c;
    };
    // The span 0.5-1.1 s at 0.1 s per frame is a window of six frames, just enough for the marker
    // and the five letters of delta. The doubled term needs more tokens than that and scores -inf,
    // which even a weight of 50 cannot lift. A tie keeps the original because the boosted score
    // must be strictly higher. A span of two words changes the label in the reason to multi-word.
    for (const auto& c : std::vector<Case>{
             {"a tie keeps the original", candidate("delta", "delta", 0.5, 1.1), 0.0f, false, "delta",
              "CTC-vs-CTC: 'delta'=-0.11 <= 'delta'=-0.11"},
             {"the weight tips a tie", candidate("delta", "delta", 0.5, 1.1), 0.5f, true, "delta",
              "CTC-vs-CTC: 'delta'=0.39 > 'delta'=-0.11"},
             {"the term's spelling", candidate("delta", "Delta-One", 0.5, 1.1), 3.0f, std::nullopt, "Delta-One",
              "CTC-vs-CTC: 'Delta-One'="},
             {"capitalisation follows the first word", candidate("Delta was", "delta-one", 0.5, 1.1, {0, 1}), 3.0f,
              std::nullopt, "Delta-one", "CTC-vs-CTC (multi-word): 'delta-one'="},
             {"a term too long for the window never wins", candidate("delta", "deltadelta", 0.5, 1.1), 50.0f, false,
              "deltadelta", "CTC-vs-CTC: 'deltadelta'=-inf <= 'delta'=-0.11"},
             {"the unprefixed encoding is tried too",
              withTokens(candidate("delta", "delta", 0.5, 1.1), std::vector<int>(30, 5)), 0.5f, true, "delta",
              "CTC-vs-CTC: 'delta'=0.39 > 'delta'=-0.11"},
         }) {
        SCOPED_TRACE(c.name);
        // A margin of 0 keeps the window at exactly those six frames; a wider one could make room
        // for the long term.
        const auto result = vocabtest::rescorer({}, {}, noBoost).evaluateCTCMatch(c.candidate, frames, 0.1, c.cbw, 0.0);
        EXPECT_TRUE(result.comparisonWasPerformed);
        if (c.replace) {
            EXPECT_EQ(result.shouldReplace, *c.replace);
        }
        EXPECT_EQ(result.replacement, c.replacement);
        // Compares only as many characters as the case gives, so a case may stop before a score it
        // does not fix.
        EXPECT_EQ(result.reason.substr(0, c.reason.size()), c.reason);
    }
    // Original words longer than the window while the term fits: the term replaces them.
    const auto shortTerm = LogProbMatrix(10, columns, blank).hearRun(1, encode("ab"));
    const auto result = vocabtest::rescorer().evaluateCTCMatch(candidate("abcdefghijklmnop", "ab", 0.1, 0.4), shortTerm,
                                                               0.1, 3.0f, 0.0);
    // The comparison score is -inf, but the raw score is left empty, so no infinite value is
    // handed on as a measurement. Any finite boosted score is then higher.
    EXPECT_EQ(result.originalScore, -inf);
    EXPECT_FALSE(result.rawOriginalCTCScore);
    EXPECT_TRUE(result.shouldReplace);
}

TEST(VocabularyRescorerDecision, WithoutFramesOrTokenizerNothingIsCompared) {
    const auto frames = LogProbMatrix(20, columns, blank).hearRun(2, encode("ab"));
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        bool tokenizer;
        double frameDuration;
        double start;
        std::string reason;
    };
    // Each row spoils one input and leaves the others usable. With a frame duration of 1e-300 the
    // start would be frame 1e299, which no integer type holds, so the range has to be checked
    // before the conversion.
    for (const auto& c : std::vector<Case>{
             {"no tokenizer", false, 0.1, 0.1, "No tokenizer available"},
             {"a frame duration of 0", true, 0.0, 0.1, "No frames for the span"},
             {"a negative frame duration", true, -0.1, 0.1, "No frames for the span"},
             {"an infinite frame duration", true, infinity, 0.1, "No frames for the span"},
             {"a span time that is not a number", true, 0.1, nan, "No frames for the span"},
             {"a span time beyond any frame count", true, 1e-300, 0.1, "No frames for the span"},
         }) {
        SCOPED_TRACE(c.name);
        const auto result =
            vocabtest::rescorer({}, {}, {}, c.tokenizer)
                .evaluateCTCMatch(candidate("ab", "ab", c.start, 0.5), frames, c.frameDuration, 3.0f, 0.1);
        // A result without a comparison must not look like a rejected one: the flag stays false,
        // the raw score and the boost stay empty, and the reason says what was lacking.
        EXPECT_FALSE(result.comparisonWasPerformed);
        EXPECT_FALSE(result.shouldReplace);
        EXPECT_EQ(result.originalScore, -inf);
        EXPECT_FALSE(result.rawOriginalCTCScore);
        EXPECT_FALSE(result.effectiveBoost);
        EXPECT_EQ(result.reason, c.reason);
    }
}

TEST(VocabularyRescorerDecision, DebugLinesOnlyInDebugMode) {
    const auto frames = LogProbMatrix(20, columns, blank).hearRun(2, encode("ab"));
    testsupport::LogCapture log;
    // The quiet run comes first because the capture also covers the second run, whose lines would
    // make the absence check fail.
    vocabtest::rescorer().evaluateCTCMatch(candidate("ab", "ab", 0.2, 0.4), frames, 0.1, 3.0f, 0.1);
    EXPECT_FALSE(log.contains("CTC('"));
    R::Options debug;
    debug.debugMode = true;
    vocabtest::rescorer({}, debug).evaluateCTCMatch(candidate("ab", "ab", 0.2, 0.4), frames, 0.1, 3.0f, 0.1);
    EXPECT_TRUE(log.contains("  'ab' vs 'ab' (sim=0.80, span=1)"));
    EXPECT_TRUE(log.contains("    TDT span: [0.20-0.40s]"));
    EXPECT_TRUE(log.contains("[boundary]): "));
    // The term ab has three tokens, the marker and two letters. Three is the count at which the
    // adaptive weight equals its base: 3 * (1 + 0.3 * log2(3 / 3)) = 3.
    EXPECT_TRUE(log.contains(" + cbw=adaptive=3.00 (base=3.0, tokens=3) = "));
    EXPECT_TRUE(log.contains("    -> REPLACE (vocab > original)"));
}

TEST(VocabularyRescorerDecision, ReasonsWithoutFiniteScores) {
    struct Case {
        std::string reason;
        bool performed, passed;
        std::string rewritten;
    };
    // A reason that shows a comparison is replaced by a fixed sentence chosen by the two flags, so
    // no score text remains in it. One that shows none, such as the missing tokenizer, is kept
    // word for word.
    for (const auto& c : std::vector<Case>{
             {"No tokenizer available", false, false, "No tokenizer available"},
             {"x: 'a'=1.00 > 'b'=0.50", true, true,
              "CTC comparison passed: one or more finite diagnostic scores were unavailable"},
             {"x: 'a'=1.00 <= 'b'=2.00", true, false,
              "CTC comparison rejected: one or more finite diagnostic scores were unavailable"},
             {"x: 'a' > 'b'", false, false, "CTC comparison unavailable: required finite score evidence was missing"},
         }) {
        EXPECT_EQ(R::nonNumericComparisonReason(c.reason, c.performed, c.passed), c.rewritten);
    }
}

// A finished comparison that the term won. The argument sets both the boosted and the raw
// vocabulary score, so passing -inf makes both of them non-finite at once.
CTCMatchResult passed(float score = -1.0f) {
    CTCMatchResult r;
    r.shouldReplace = true;
    r.comparisonWasPerformed = true;
    r.originalScore = -3.0f;
    r.boostedVocabScore = score;
    r.rawVocabularyCTCScore = score;
    r.rawOriginalCTCScore = -3.0f;
    r.effectiveBoost = 3.0f;
    r.replacement = "Term";
    r.reason = "CTC-vs-CTC: 'Term'=-1.00 > 'x'=-3.00";
    return r;
}

// The similarity goes into the candidate and into the pending entry itself, so the two agree.
// Without an id the entry points to no evidence record.
PendingReplacement pending(float similarity, std::vector<std::size_t> span, std::string replacement = "Term",
                           std::optional<std::size_t> id = std::nullopt) {
    auto c = candidate("x", "Term", 0, 1, std::move(span));
    c.similarity = similarity;
    auto r = passed();
    r.replacement = std::move(replacement);
    return {id, c, r, similarity};
}

// Returns the replacement texts in the order arbitration yields them, so the tests check the
// ranking as well as the selection.
std::vector<std::string> winners(const std::vector<PendingReplacement>& all,
                                 const std::set<std::size_t>& occupied = {}) {
    std::vector<std::string> names;
    for (const auto& p : R::arbitratePendingReplacements(all, occupied))
        names.push_back(p.result.replacement);
    return names;
}

TEST(VocabularyRescorerDecision, ArbitrationRanksBucketsThenSpansThenSimilarity) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        std::vector<PendingReplacement> pending;
        Names winners;
    };
    // The bucket is the similarity times 20, rounded: 0.91 gives 18.2 and so 18, 0.93 gives 18.6
    // and so 19, 0.875 gives 17.5 and so 18, while 0.87 gives 17. Within a bucket small
    // differences in similarity yield to the shorter span and count only between spans of equal
    // length. Winners claim their words in that order, so a later entry survives only if its words
    // are still free.
    for (const auto& c : std::vector<Case>{
             {"bucket 19 beats bucket 18", {pending(0.91f, {3}, "A"), pending(0.93f, {3}, "B")}, {"B"}},
             {"bucket 19 beats a shorter span", {pending(0.91f, {3}, "A"), pending(0.93f, {3, 4}, "B")}, {"B"}},
             {"one bucket: the shorter span first", {pending(0.91f, {3, 4}, "A"), pending(0.90f, {3}, "B")}, {"B"}},
             {"one bucket, one length: higher similarity", {pending(0.90f, {3}, "A"), pending(0.91f, {3}, "B")}, {"B"}},
             {"0.875 rounds up to bucket 18", {pending(0.87f, {3}, "A"), pending(0.875f, {3, 4}, "B")}, {"B"}},
             {"full ties keep the order", {pending(0.9f, {3}, "A"), pending(0.9f, {3}, "B")}, {"A"}},
             {"disjoint spans both win", {pending(0.9f, {1}, "A"), pending(0.95f, {3}, "B")}, {"B", "A"}},
             {"no span occupies nothing", {pending(0.9f, {}, "A"), pending(0.8f, {3}, "B")}, {"A", "B"}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(winners(c.pending), c.winners);
    }
    // One occupied word, here 3, is enough to drop the whole replacement, although word 2 is free.
    EXPECT_EQ(winners({pending(0.9f, {2, 3}, "A")}, {3}), Names{});
}

TEST(VocabularyRescorerDecision, EvidenceRecordsRangesScoresAndOutcomes) {
    CandidateEvidenceCollector collector{"the Foo bar baz", {"the", "Foo", "bar", "baz"}, {}, {}};
    // The byte ranges come from the text and its words and must be filled in before recording,
    // since the records' text ranges are checked against them below.
    collector.baseWordUTF8Ranges = R::alignBaseWordsToUTF8Ranges(collector.baseText, collector.baseWords);
    // Without a collector nothing is recorded and no id is returned, so the ids below still start
    // at 0.
    EXPECT_FALSE(R::recordCandidateEvidence(candidate("Foo", "Food", 0, 1, {1}), passed(), nullptr));

    struct Case {
        std::vector<std::size_t> span;
        std::string phrase;
        IndexRange words;
        std::optional<IndexRange> bytes;
    };
    // Ranges are half open. Foo starts at byte 4 and baz ends at 15, so words 1 to 3 give 4..<15.
    // A span with a gap has no single range and gets 0..<0 with no bytes. A phrase that differs
    // from the base text, or an index beyond the words, keeps its word range but gets no byte
    // range.
    for (const auto& c : std::vector<Case>{
             {{1, 2, 3}, "Foo bar baz", {1, 4}, IndexRange{4, 15}},
             {{1, 3}, "Foo baz", {0, 0}, std::nullopt},
             {{2}, "bar", {2, 3}, IndexRange{8, 11}},
             {{2}, "rewritten", {2, 3}, std::nullopt},
             {{5}, "beyond", {5, 6}, std::nullopt},
         }) {
        SCOPED_TRACE(c.phrase);
        const auto id = R::recordCandidateEvidence(candidate(c.phrase, "Food", 0, 1, c.span), passed(), &collector);
        ASSERT_TRUE(id);
        const auto& record = collector.candidates.at(*id);
        EXPECT_EQ(record.candidateID, *id);
        EXPECT_EQ(record.wordRange, c.words);
        EXPECT_EQ(record.baseTextUTF8Range, c.bytes);
        // A passed comparison is recorded as applied at once. This is provisional until the
        // outcomes are reconciled with the replacements that really won.
        EXPECT_EQ(record.legacyOutcome, LegacyApplicationOutcome::applied);
    }

    auto infinite = passed(-inf);
    const auto id = R::recordCandidateEvidence(candidate("bar", "Food", 0, infinity, {2}), infinite, &collector);
    // The reference is read in full before the next record is added, because growing the collector
    // may move its records.
    const auto& record = collector.candidates.at(*id);
    // Scores and times that are not finite are left out of the record, and the reason is rewritten
    // to match. The decision itself is kept.
    EXPECT_FALSE(record.rawVocabularyCTCScore);
    EXPECT_FALSE(record.endTime);
    EXPECT_TRUE(record.comparisonPassed);
    EXPECT_EQ(record.reason, "CTC comparison passed: one or more finite diagnostic scores were unavailable");

    CTCMatchResult unavailable;
    unavailable.originalScore = -inf;
    unavailable.reason = "No tokenizer available";
    const auto noComparison = R::recordCandidateEvidence(candidate("bar", "Food", 0, 1, {2}), unavailable, &collector);
    EXPECT_EQ(collector.candidates.at(*noComparison).legacyOutcome, LegacyApplicationOutcome::unavailableEvidence);
    EXPECT_EQ(collector.candidates.at(*noComparison).reason, "No tokenizer available");

    // The set holds the ids that were really applied. Record 1 had passed but is not among them,
    // so it becomes superseded. A record without a comparison keeps its own outcome, since it did
    // not lose to an overlap.
    R::reconcileLegacyOutcomes(collector.candidates, {0});
    EXPECT_EQ(collector.candidates[0].legacyOutcome, LegacyApplicationOutcome::applied);
    EXPECT_EQ(collector.candidates[1].legacyOutcome, LegacyApplicationOutcome::supersededByOverlap);
    EXPECT_EQ(collector.candidates.at(*noComparison).legacyOutcome, LegacyApplicationOutcome::unavailableEvidence);
}

TEST(VocabularyRescorerDecision, FinalisationRewritesTheWordsOnce) {
    const auto rescorer = vocabtest::rescorer();
    auto words = [](std::vector<std::string> texts) {
        std::vector<R::ModifiedWord> result;
        result.reserve(texts.size());
        for (auto& text : texts)
            result.push_back({std::move(text), 0, 1});
        return result;
    };
    // The set, the list and the words are passed to more than one call below, so what one call
    // leaves in them is the next one's starting state.
    std::set<std::size_t> replaced;
    std::vector<RescoringResult> replacements;
    auto modified = words({"so", "sun", "flower", "here", "ok"});
    // With nothing pending the words come through unchanged and the set stays empty, so the next
    // call can use both as they are.
    auto output = rescorer.finalizeReplacements({}, modified, replaced, replacements, nullptr);
    EXPECT_EQ(output.text, "so sun flower here ok");
    EXPECT_FALSE(output.wasModified);

    CandidateEvidenceCollector collector;
    collector.candidates.resize(3);
    for (std::size_t i = 0; i < 3; ++i) {
        // A pending entry's id selects its record, so the ids here must equal the positions in the
        // collector.
        collector.candidates[i].candidateID = i;
        collector.candidates[i].comparisonPassed = true;
    }
    // Arbitration takes the entries in the order 0.9, 0.8, 0.7. The first claims words 1 to 3,
    // which blocks the second at word 2, and the third finds word 4 free. The three claimed words
    // collapse into one, leaving three words in the text.
    output = rescorer.finalizeReplacements(
        {pending(0.9f, {1, 2, 3}, "Sunflower", 0), pending(0.8f, {2}, "Flour", 1), pending(0.7f, {4}, "OK", 2)},
        modified, replaced, replacements, &collector);
    EXPECT_EQ(output.text, "so Sunflower OK");
    EXPECT_TRUE(output.wasModified);
    ASSERT_EQ(output.replacements.size(), 2u);
    EXPECT_EQ(output.replacements[0].replacementWord, "Sunflower");
    EXPECT_EQ(output.replacements[1].replacementWord, "OK");
    EXPECT_EQ(replaced, (std::set<std::size_t>{1, 2, 3, 4}));
    EXPECT_EQ(collector.candidates[1].legacyOutcome, LegacyApplicationOutcome::supersededByOverlap);
    EXPECT_EQ(collector.candidates[2].legacyOutcome, LegacyApplicationOutcome::applied);
    EXPECT_TRUE(output.detectedTerms.empty());

    // A span that is empty or reaches beyond the words is not applied, nor recorded as applied.
    for (const auto& span : {std::vector<std::size_t>{1, 5}, std::vector<std::size_t>{}}) {
        SCOPED_TRACE(span.size());
        // Set to applied beforehand, so the change to superseded can only come from this call.
        collector.candidates[0].legacyOutcome = LegacyApplicationOutcome::applied;
        // Words 1 to 4 are still marked from the call above. Without clearing them the span
        // holding word 1 would be dropped as occupied, and its index beyond the end would never be
        // tested.
        replaced.clear();
        replacements.clear();
        modified = words({"so", "sun"});
        output = rescorer.finalizeReplacements({pending(0.9f, span, "Sunflower", 0)}, modified, replaced, replacements,
                                               &collector);
        EXPECT_EQ(output.text, "so sun");
        EXPECT_FALSE(output.wasModified);
        EXPECT_EQ(collector.candidates[0].legacyOutcome, LegacyApplicationOutcome::supersededByOverlap);
    }
}

} // namespace
} // namespace norvox
