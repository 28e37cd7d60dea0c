/*
 * Checks when VocabularyRescorer replaces transcript words with custom terms, from single
 * threshold rules up to whole passes. The audio is a scripted matrix of log-probabilities in which
 * a chosen phrase starts at a chosen frame, so each expected text follows from numbers in the
 * test. Search and threshold rules are asked directly first; then the term-centric and
 * word-centric passes run end to end, followed by the spotter rescue and the evidence call. In the
 * pass tests the transcript and its timings come from one word list, so that they agree.
 */
#include "tests/Norvox/Vocabulary/RescorerFixture.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

using R = VocabularyRescorer;
using vocabtest::blank;
using vocabtest::columns;
using vocabtest::encode;
using vocabtest::LogProbMatrix;
using vocabtest::term;

// Seconds per frame. With words of 0.5 s, word n covers frames 5n up to but not including 5n + 5,
// so a start frame decides which words the sound falls on.
constexpr double frameDuration = 0.1;

// Word timings at 0.5 s per word with one token each, so token ranges are the word indices.
std::vector<R::WordTiming> timed(const std::vector<std::string>& words) {
    return R::buildWordTimings(vocabtest::tokenTimings(words));
}

std::string joinedWords(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

// Callers pass the same terms here and to the rescorer; a tree over other terms would make the
// tree and scan runs incomparable.
R::Options withTree(const std::vector<CustomVocabularyTerm>& terms) {
    R::Options options;
    options.useBKTree = true;
    options.bkTree.emplace(terms);
    return options;
}

TEST(CandidateRules, StopwordListsHoldTheirWords) {
    EXPECT_EQ(R::stopwords().size(), 122u);
    EXPECT_EQ(R::multiWordStopwords().size(), 83u);
    for (const char* word : {"the", "why", "thought", "last"})
        EXPECT_TRUE(R::stopwords().contains(word));
    EXPECT_TRUE(R::multiWordStopwords().contains("the"));
    EXPECT_FALSE(R::multiWordStopwords().contains("thought"));
}

TEST(CandidateRules, SearchFindsSpansOfOneToThreeWords) {
    using Found = std::vector<std::pair<std::string, std::size_t>>; // term, span length
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::string word;
        std::vector<std::string> following;
        float minSimilarity;
        Found found;
        // Filled in where the tree run returns a different list; left empty, tree and scan must
        // agree, including order and duplicates.
        std::optional<Found> foundByTree = std::nullopt;
    };
    for (bool tree : {false, true}) {
        // In the own-threshold row, kubernete and Kuberneto differ in one letter of nine, a
        // similarity of about 0.89. That clears the pass's 0.5 but not the term's 0.9.
        for (const auto& c : std::vector<Case>{
                 // The tree also queries the spaced phrase "sun flower" (similarity 0.9).
                 {"glued over two words",
                  {term("Sunflower")},
                  "sun",
                  {"flower"},
                  0.8f,
                  {{"Sunflower", 2}},
                  Found{{"Sunflower", 2}, {"Sunflower", 2}}},
                 {"no following words: one word only", {term("Sunflower")}, "sunflower", {}, 0.8f, {{"Sunflower", 1}}},
                 {"an own threshold replaces the pass's", {term("Kuberneto", {}, 0.9f)}, "kubernete", {}, 0.5f, {}},
                 {"a multi-word term over a spaced phrase",
                  {term("Blue Harbor")},
                  "blue",
                  {"harbor"},
                  0.9f,
                  {{"Blue Harbor", 2}}},
                 {"an empty word finds nothing", {term("Sunflower")}, "", {"flower"}, 0.0f, {}},
             }) {
            SCOPED_TRACE(std::string(c.name) + (tree ? " (tree)" : " (scan)"));
            const auto rescorer = vocabtest::rescorer(c.terms, tree ? withTree(c.terms) : R::Options{});
            Found found;
            for (const auto& match : rescorer.findCandidateTermsForWord(c.word, c.following, c.minSimilarity))
                found.emplace_back(match.term.text(), match.spanLength);
            EXPECT_EQ(found, tree && c.foundByTree ? *c.foundByTree : c.found);
        }
    }
    // Two following words gluing to fewer than 6 characters try no three-word span.
    const auto rescorer = vocabtest::rescorer({term("abcde")});
    // The glue "abcde" equals the term and the floor is 0, so similarity cannot be what keeps the
    // three-word span out. The length rule does: "c" and "de" make only 3 characters.
    for (const auto& match : rescorer.findCandidateTermsForWord("ab", {"c", "de"}, 0.0f))
        EXPECT_LT(match.spanLength, 3u);
}

TEST(CandidateRules, ShortWordsAndStopwordsNeedMore) {
    const auto rescorer = vocabtest::rescorer();
    // "ok" has 2 letters against 4, a ratio of 0.5, and its floor rises to 0.8; "okay" has 4
    // against 5 and keeps 0.6. Where 0.9 is passed in, the result is not pulled down to 0.8.
    EXPECT_FLOAT_EQ(rescorer.checkLengthRatioRules("ok", "oaks", 0.6f, 0.6f), 0.8f);
    EXPECT_FLOAT_EQ(rescorer.checkLengthRatioRules("okay", "okays", 0.6f, 0.6f), 0.6f);
    EXPECT_FLOAT_EQ(rescorer.checkLengthRatioRules("ok", "oaks", 0.6f, 0.9f), 0.9f);
    // A lone stopword is skipped outright. Inside a two-word span it lifts the floor from 0.6 to
    // 0.85 instead, while a span without one keeps 0.6.
    EXPECT_TRUE(rescorer.checkStopwordRules("the", 1, {"the"}, "Thee", 0.5f).shouldSkip);
    const auto span = rescorer.checkStopwordRules("the", 2, {"the", "doors"}, "Thedoors", 0.6f);
    EXPECT_FALSE(span.shouldSkip);
    EXPECT_FLOAT_EQ(span.adjustedMinSimilarity, 0.85f);
    EXPECT_FLOAT_EQ(rescorer.checkStopwordRules("blue", 2, {"blue", "doors"}, "Bluedoors", 0.6f).adjustedMinSimilarity,
                    0.6f);
}

// The log-probabilities of `heard` spoken from frame `first` on, in 0.1 s frames.
CtcLogProbs audioSaying(const std::string& heard, int first, int frames = 40) {
    return LogProbMatrix(frames, columns, blank).hearRun(first, encode(heard)).rows();
}

// The same where nothing else is likely at all, so that the spotter hears only `heard`.
CtcLogProbs audioSayingOnly(const std::string& heard, int first, int frames = 40) {
    return LogProbMatrix(frames, columns, blank, -20.0f).hearRun(first, encode(heard)).rows();
}

struct PassCase {
    const char* name;
    std::vector<CustomVocabularyTerm> terms;
    std::vector<std::string> words;
    std::string heard;
    int heardAt;
    float minSimilarity;
    std::string text;
    // Weight in favour of the vocabulary term. Rows that set it to 0 leave the choice to how well
    // the sound fits the words or the term.
    float cbw = 4.5f;
};

// Similarity works out as 1 minus the edits over the longer length: "thecat" against "thecaq" is 1
// - 1/6 = 0.83, just under the 0.85 a stopword span needs, and "cubernetas" against "kubernetes"
// is 1 - 2/10 = 0.8.
TEST(RescoringPasses, TermCentricRulesOnScriptedAudio) {
    // Each word lasts 0.5 s (5 frames); the margin is 0.5 s.
    for (const auto& c : std::vector<PassCase>{
             {"two words glue into the term",
              {term("Sunflower")},
              {"sun", "flower"},
              "Sunflower",
              1,
              0.5f,
              "Sunflower"},
             {"the single word 'the' is never replaced", {term("Thee")}, {"the", "end"}, "thee", 0, 0.5f, "the end"},
             {"a glue at 0.83 with a stopword needs 0.85",
              {term("thecaq")},
              {"the", "cat"},
              "thecaq",
              1,
              0.5f,
              "the cat"},
             {"the same glue without a stopword passes", {term("bhecaq")}, {"bhe", "cat"}, "bhecaq", 1, 0.5f, "bhecaq"},
             {"a term's own threshold of 0.9 refuses 0.8",
              {term("Kubernetes", {}, 0.9f)},
              {"cubernetas"},
              "kubernetes",
              0,
              0.5f,
              "cubernetas"},
             {"without its own threshold 0.8 is enough",
              {term("Kubernetes")},
              {"cubernetas"},
              "kubernetes",
              0,
              0.5f,
              "Kubernetes"},
             {"a multi-word term over a two-word span",
              {term("Blue Harbor")},
              {"blew", "harbor", "today"},
              "blue harbor",
              0,
              0.5f,
              "Blue Harbor today"},
             {"an alias admits the span; the term is written",
              {term("Kubectl", {"cube cuddle"})},
              {"cube", "cuddle", "now"},
              "kubectl",
              1,
              0.5f,
              "Kubectl now"},
             {"without a weight the sound decides: the words heard",
              {term("Sunflower")},
              {"sun", "flower"},
              "sun flower",
              1,
              0.5f,
              "sun flower",
              0.0f},
             {"without a weight the sound decides: the term heard",
              {term("Sunflower")},
              {"sun", "flower"},
              "Sunflower",
              1,
              0.5f,
              "Sunflower",
              0.0f},
         }) {
        SCOPED_TRACE(c.name);
        R::Config noRescue;
        // Rescue is on by default and could write a term that the rules under test had just
        // refused. With it off, the text shows the outcome of those rules alone.
        noRescue.spotterRescueEnabled = false;
        const auto rescorer = vocabtest::rescorer(c.terms, {}, noRescue);
        const auto output = rescorer.rescoreWithConstrainedCTCTermCentric(
            joinedWords(c.words), timed(c.words), audioSaying(c.heard, c.heardAt), frameDuration, c.cbw, 0.5,
            c.minSimilarity, nullptr);
        EXPECT_EQ(output.text, c.text);
        EXPECT_EQ(output.wasModified, c.text != joinedWords(c.words));
    }
}

// "blew hrbs" is 6 edits from the 12 characters of "blue harbour", so 0.5; "blue harbs" is 3 edits
// away, so 0.75. The first is refused although the row passes a floor of 0.5, so two-word spans
// are held to a stricter one.
TEST(RescoringPasses, WordCentricRulesOnScriptedAudio) {
    // The two alias rows share words, sound and floor. Glued, "cube cuddle" is one letter short of
    // "Cubecuddles", about 0.91, so similarity would allow the swap; being the exact alias of
    // "Cube" is what keeps the words.
    for (const auto& c : std::vector<PassCase>{
             {"two words glue into the term",
              {term("Sunflower")},
              {"sun", "flower"},
              "Sunflower",
              1,
              0.5f,
              "Sunflower"},
             {"the single word 'it' is never replaced", {term("Itt")}, {"it", "works"}, "itt", 0, 0.5f, "it works"},
             {"a two-word span at 0.5 is refused",
              {term("Blue Harbour")},
              {"blew", "hrbs"},
              "blue harbour",
              0,
              0.5f,
              "blew hrbs"},
             {"a two-word span at 0.75 passes",
              {term("Blue Harbour")},
              {"blue", "harbs"},
              "blue harbour",
              0,
              0.5f,
              "Blue Harbour"},
             {"a span that is another term's alias stays",
              {term("Cubecuddles"), term("Cube", {"cube cuddle"})},
              {"cube", "cuddle"},
              "cubecuddles",
              0,
              0.6f,
              "cube cuddle"},
             {"without that alias it is replaced",
              {term("Cubecuddles")},
              {"cube", "cuddle"},
              "cubecuddles",
              0,
              0.6f,
              "Cubecuddles"},
             {"a term shorter than minTermLength is never tried", {term("Qi")}, {"chi"}, "qi", 0, 0.0f, "chi"},
         }) {
        for (bool tree : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tree ? " (tree)" : " (scan)"));
            auto options = tree ? withTree(c.terms) : R::Options{};
            // Set for both runs. In the scan run bkTree stays empty, so the flag is on with no
            // tree to query, and the text must still be the same.
            options.useBKTree = true;
            const auto rescorer = vocabtest::rescorer(c.terms, options);
            const auto output =
                rescorer.ctcTokenRescore(joinedWords(c.words), vocabtest::tokenTimings(c.words),
                                         audioSaying(c.heard, c.heardAt), frameDuration, c.cbw, 0.5, c.minSimilarity);
            EXPECT_EQ(output.text, c.text);
        }
    }
}

TEST(RescoringPasses, SpotterRescueMapsDetectionsToWords) {
    const auto rescorer = vocabtest::rescorer();
    const std::vector<R::WordTiming> pause{{"w0", 0.0, 0.4, {}}, {"w1", 2.0, 2.4, {}}};
    // Distance runs between midpoints, with 0.5 s as the limit. The detection's middle is 0.5 and
    // that of w0 is 0.2, which is near enough; a middle of 0.8 is too far from w0 and from w1 at
    // 2.2.
    EXPECT_EQ(rescorer.wordIndices(pause, 0.45, 0.55, 0.5), (std::vector<std::size_t>{0})); // 0.3 s from w0
    EXPECT_TRUE(rescorer.wordIndices(pause, 0.75, 0.85, 0.5).empty());                      // 0.6 s away
    EXPECT_TRUE(rescorer.wordIndices(pause, 1.0, 1.0, 0.5).empty());
    // The result is one unbroken run of indices. The detection from 2.5 to 4.5 s also overlaps w5,
    // but w4, timed at 0 to 0.1 s, lies between, so the run ends at w3.
    const std::vector<R::WordTiming> misaligned{{"w0", 0, 1, {}}, {"w1", 1, 2, {}},   {"w2", 2, 3, {}},
                                                {"w3", 3, 4, {}}, {"w4", 0, 0.1, {}}, {"w5", 4, 5, {}}};
    EXPECT_EQ(rescorer.wordIndices(misaligned, 2.5, 4.5, 0.5), (std::vector<std::size_t>{2, 3}));
}

TEST(RescoringPasses, RescueOnlyForSmallVocabularies) {
    // The transcript says nothing like the term; only the spotter hears it, over "zz qq".
    const std::vector<std::string> words{"hello", "zz", "qq", "there"};
    // Heard over frames 6..<14 (0.6-1.4 s): the words zz (0.5-1.0 s) and qq (1.0-1.5 s).
    const auto frames = audioSayingOnly("Kubectl", 6);
    auto vocabulary = std::vector<CustomVocabularyTerm>{term("Kubectl")};
    // Audio and transcript stay fixed across the calls, so the vocabulary size alone explains a
    // change in the text: 1 and 10 terms are rescued, 11 are not.
    const auto rescue = [&](const std::vector<CustomVocabularyTerm>& terms) {
        return vocabtest::rescorer(terms).rescoreWithConstrainedCTCTermCentric(joinedWords(words), timed(words), frames,
                                                                               frameDuration, 4.5f, 0.5, 0.5f, nullptr);
    };
    EXPECT_EQ(rescue(vocabulary).text, "hello Kubectl there");
    // Ten more terms that nothing in the audio sounds like.
    for (int i = 0; i < 10; ++i) {
        vocabulary.emplace_back("filler" + std::string(1, static_cast<char>('a' + i)), std::nullopt, std::nullopt,
                                std::nullopt, std::vector<int>{32, 33, 32});
    }
    EXPECT_EQ(rescue(vocabulary).text, "hello zz qq there"); // 11 terms: no rescue
    vocabulary.pop_back();
    EXPECT_EQ(rescue(vocabulary).text, "hello Kubectl there");

    // A single-word floor above the similarity skips the rescue, with its line.
    R::Config floors;
    // The detection covers "zz" and "qq", a span of two words, so this is the floor it meets.
    // Their similarity to the term is 0.00, and the default floor let the same rescue through
    // above.
    floors.spotterRescueMultiWordMinSimilarity = 0.9f;
    R::Options debug;
    // A skipped rescue leaves the same text as a missing detection would, so the log line is what
    // tells the two apart. The capture below has to exist before the rescore writes it.
    debug.debugMode = true;
    testsupport::LogCapture log;
    const auto skipped = vocabtest::rescorer({term("Kubectl")}, debug, floors)
                             .rescoreWithConstrainedCTCTermCentric(joinedWords(words), timed(words), frames,
                                                                   frameDuration, 4.5f, 0.5, 0.5f, nullptr);
    EXPECT_EQ(skipped.text, "hello zz qq there");
    EXPECT_TRUE(
        log.contains("  [SPOTTER-RESCUE] Skipping 'Kubectl' over 'zz qq': similarity 0.00 < floor 0.90 (span=2)"));
}

TEST(RescoringPasses, RescueSkipsASpanOfStopwordsOnly) {
    // Heard over the second and third words, as above.
    const auto frames = audioSayingOnly("Kubectl", 6);
    // The detection falls on the second and third words in both calls. Swapping "of" for "qq" is
    // enough to let the rescue through, so one word outside the stopwords makes the span eligible.
    const auto rescue = [&](const std::vector<std::string>& words) {
        return vocabtest::rescorer({term("Kubectl")})
            .rescoreWithConstrainedCTCTermCentric(joinedWords(words), timed(words), frames, frameDuration, 4.5f, 0.5,
                                                  0.5f, nullptr)
            .text;
    };
    EXPECT_EQ(rescue({"hello", "the", "of", "there"}), "hello the of there");
    EXPECT_EQ(rescue({"hello", "the", "qq", "there"}), "hello Kubectl there");
}

TEST(RescoringPasses, EntryPointsAgreeAndRefuseBadFrameDurations) {
    const std::vector<std::string> words{"sun", "flower", "sunflower"};
    const auto timings = vocabtest::tokenTimings(words);
    const auto frames = audioSaying("Sunflower", 1);
    const auto rescorer = vocabtest::rescorer({term("Sunflower")});
    const auto output =
        rescorer.ctcTokenRescore("sun flower sunflower", timings, frames, frameDuration, 4.5f, 0.5, 0.5f);
    // The sound starts at 0.1 s, over the first two words, so those are replaced. The third word,
    // from 1.0 s on, already spells the term and keeps its lower case.
    EXPECT_EQ(output.text, "Sunflower sunflower");
    const auto evidence =
        rescorer.ctcTokenEvaluateCandidates("sun flower sunflower", timings, frames, frameDuration, 4.5f, 0.5, 0.5f);
    EXPECT_EQ(evidence.baseWords, words);
    ASSERT_FALSE(evidence.candidates.empty());
    std::size_t applied = 0;
    for (const auto& record : evidence.candidates) {
        // Ids equal positions in the vector. The loop variable must stay a reference, because the
        // pointer difference is defined for an element of the vector and not for a copy.
        EXPECT_EQ(record.candidateID, static_cast<std::size_t>(&record - evidence.candidates.data()));
        if (record.legacyOutcome == LegacyApplicationOutcome::applied) {
            ++applied;
            EXPECT_EQ(record.basePhrase, "sun flower");
            // Byte offsets with the end excluded: 3 for "sun", 1 for the space and 6 for "flower"
            // give 10.
            EXPECT_EQ(record.baseTextUTF8Range, (IndexRange{0, 10}));
        }
    }
    EXPECT_EQ(applied, output.replacements.size());
    // A candidate that loses its words to an overlapping one stays in the list with that outcome
    // instead of being dropped.
    EXPECT_TRUE(std::any_of(evidence.candidates.begin(), evidence.candidates.end(), [](const auto& r) {
        return r.legacyOutcome == LegacyApplicationOutcome::supersededByOverlap;
    }));

    // Zero, negative and non-finite durations cannot place frames in time. NaN needs its own entry
    // because it compares false with any number, so a plain check for <= 0 would let it pass.
    for (double bad : {0.0, -0.1, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        // The double space shows that the input comes back as given; a text rebuilt from its words
        // would have a single one.
        const auto unchanged = rescorer.ctcTokenRescore("sun  flower", timings, frames, bad, 4.5f, 0.5, 0.5f);
        EXPECT_EQ(unchanged.text, "sun  flower");
        EXPECT_FALSE(unchanged.wasModified);
        EXPECT_TRUE(rescorer.ctcTokenEvaluateCandidates("sun flower", timings, frames, bad, 4.5f, 0.5, 0.5f)
                        .candidates.empty());
    }
    EXPECT_EQ(rescorer.ctcTokenRescore("as  is", {}, frames, frameDuration, 4.5f, 0.5, 0.5f).text, "as  is");
    EXPECT_EQ(rescorer.ctcTokenRescore("as  is", timings, {}, frameDuration, 4.5f, 0.5, 0.5f).text, "as  is");
}

TEST(RescoringPasses, EvidenceOverATranscriptThatIsNotUtf8PlacesNothing) {
    const std::vector<std::string> words{"sun", "flower"};
    const auto rescorer = vocabtest::rescorer({term("Sunflower")});
    // The byte 0xFF never occurs in valid UTF-8. The base words still come out whole because they
    // are taken from the timings, not from this text.
    const auto evidence =
        rescorer.ctcTokenEvaluateCandidates("\xFF\xFF\xFF\xFF\xFF\xFF sun flower", vocabtest::tokenTimings(words),
                                            audioSaying("Sunflower", 1), frameDuration, 4.5f, 0.5, 0.5f);
    EXPECT_EQ(evidence.baseWords, words);
    ASSERT_FALSE(evidence.candidates.empty());
    // Candidates are still reported without a valid transcript; the optional range is left empty
    // instead of pointing at doubtful bytes.
    for (const auto& record : evidence.candidates)
        EXPECT_FALSE(record.baseTextUTF8Range) << record.basePhrase;
}

} // namespace
} // namespace norvox
