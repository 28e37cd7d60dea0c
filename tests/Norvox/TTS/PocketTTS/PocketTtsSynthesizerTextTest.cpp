/*
 * Checks the path from raw text to chunks that fit the model: normalising, estimating frames,
 * splitting into sentences, clauses and words, and merging the pieces again. The plain tests
 * exercise text rules that need no tokenizer. The fixture tests add a vocabulary in which token
 * cost follows from text length, so each expected split can be worked out by hand from a
 * ChunkBudget.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include "tests/support/SentencePieceModelBytes.hpp"

#include <gtest/gtest.h>

namespace synth = norvox::PocketTtsSynthesizer;
using norvox::PocketTtsLanguage;
using Chunk = synth::TextChunk;
using Strings = std::vector<std::string>;

namespace {

// One piece per printable ASCII character and "▁", all of one score: a text of known characters
// costs exactly 1 + its length in tokens ("▁" in front, spaces as "▁").
norvox::SentencePieceTokenizer characterTokenizer() {
    // With single-character pieces only, a text has just one segmentation, so the equal scores
    // cannot affect the token count. The loop starts at '!' because a space is encoded as "▁".
    testsupport::SentencePieceModelBytes model;
    model.piece("\u2581", -1);
    for (char character = '!'; character <= '~'; ++character)
        model.piece(std::string(1, character), -1);
    return norvox::SentencePieceTokenizer(model.bytes());
}

class PocketTtsChunking : public ::testing::Test {
protected:
    // Without a position the voice's cache use sets no bound, and only maxTokens limits a chunk.
    synth::ChunkBudget budget(std::int64_t maxTokens, std::optional<std::int64_t> position = std::nullopt,
                              PocketTtsLanguage language = PocketTtsLanguage::english) const {
        return {tokenizer_, maxTokens, position, language};
    }

    const norvox::SentencePieceTokenizer tokenizer_ = characterTokenizer();
};

} // namespace

TEST(PocketTtsText, NormalizeFinishesShortAndLongSentences) {
    struct Case {
        const char* text;
        bool midSentence;
        PocketTtsLanguage language;
        synth::NormalizedText expected;
    };
    // The rows show that a short sentence gets eight leading spaces and the number 3, while five
    // words are enough for no padding and 1. Mid-sentence text keeps its case and gains neither
    // padding nor a full stop.
    const auto english = PocketTtsLanguage::english;
    const auto french = PocketTtsLanguage::french24L;
    const std::vector<Case> table{
        {"hello world", false, english, {"        Hello world.", 3}},
        {"hello world", true, english, {"hello world", 1}},
        {"one two three four five, ", false, english, {"One two three four five.", 1}},
        {"  wait,;:  ", false, english, {"        Wait.", 3}},
        {"\u00e9tude!", false, english, {"        \u00c9tude!", 3}},
        {"3 pm", false, english, {"        3 pm.", 3}},
        {"", false, english, {"        ", 3}},
        {"\u201chi\u201d \u2018x\u2019", true, english, {"\"hi\" 'x'", 1}},
        {"\u00absalut\u00bb\u202ftoi", true, french, {"\"salut\" toi", 1}},
        // Guillemets stay outside French; the narrow space is white space for every language.
        {"\u00absalut\u00bb\u202ftoi", true, english, {"\u00absalut\u00bb toi", 1}},
        {"a\t\n \u2003b\u2028c", true, english, {"a b c", 1}},
    };
    for (const auto& row : table) {
        EXPECT_EQ(synth::normalizeText(row.text, row.midSentence, row.language), row.expected) << row.text;
    }
}

TEST(PocketTtsText, FrameEstimatesCountWordsTwoWays) {
    // The cache figures fit (words / 2 + 2) * 12.5 rounded up: no words give 25, three give 43.75,
    // so 44. The maximum fits (words + 2) * 12.5 rounded down: one word gives 37.5, so 37, and ten
    // give 150.
    EXPECT_EQ(synth::estimateRequiredCacheFrames(""), 25);
    EXPECT_EQ(synth::estimateRequiredCacheFrames("one two three"), 44);
    EXPECT_EQ(synth::estimateMaxFrames("one"), 37);
    EXPECT_EQ(synth::estimateMaxFrames("1 2 3 4 5 6 7 8 9 10"), 150);
    // A tab separates words for the cache estimate only.
    EXPECT_EQ(synth::estimateMaxFrames("a\tb"), 37);
    EXPECT_EQ(synth::estimateRequiredCacheFrames("a\tb"), 38);
}

TEST(PocketTtsText, SentencesEndAtMarksThatEndNoAbbreviationInitialOrNumber) {
    struct Case {
        const char* text;
        PocketTtsLanguage language;
        Strings sentences;
    };
    const auto english = PocketTtsLanguage::english;
    // A mark needs no space after it to end a sentence, so "e.g." falls apart and each dot of
    // "..." stands alone. A single capital such as "B." counts as an initial, but a small letter
    // does not. The abbreviations "chap." and "fig." hold only in French, as the last two rows
    // show with the same text.
    const std::vector<Case> table{
        {"Dr. Smith arrived. He sat.", english, {"Dr. Smith arrived.", "He sat."}},
        {"It costs 3.50 now.", english, {"It costs 3.50 now."}},
        {"Plan B. Next", english, {"Plan B. Next"}},
        {"J. K. wrote.", english, {"J. K. wrote."}},
        {"e.g. this", english, {"e.", "g.", "this"}},
        {"Wait?! No...", english, {"Wait?", "!", "No.", ".", "."}},
        {"  ", english, {}},
        {"Voir chap. 3 et fig. deux. Fin.", PocketTtsLanguage::french24L, {"Voir chap. 3 et fig. deux.", "Fin."}},
        {"Voir chap. 3 et fig. deux. Fin.", english, {"Voir chap.", "3 et fig.", "deux.", "Fin."}},
    };
    for (const auto& row : table)
        EXPECT_EQ(synth::splitSentences(row.text, row.language), row.sentences) << row.text;
}

TEST(PocketTtsText, ClausesEndAtClauseMarksButNotThousandsSeparators) {
    // A comma between digits stays inside its clause, and each other mark stays with the text
    // before it. A leading mark therefore forms a clause of its own.
    EXPECT_EQ(synth::splitAtClauseBoundaries("1,000 apples, 2 pears"), (Strings{"1,000 apples,", "2 pears"}));
    EXPECT_EQ(synth::splitAtClauseBoundaries("a;b: c"), (Strings{"a;", "b:", "c"}));
    EXPECT_EQ(synth::splitAtClauseBoundaries(", x,"), (Strings{",", "x,"}));
}

TEST_F(PocketTtsChunking, WordPackingIsGreedyAndRepairsALoneLastWord) {
    // A normalised short group of k one-letter words costs 2k + 9 tokens: 13 allows two.
    EXPECT_EQ(synth::splitAtWordBoundaries("a b c d e", budget(13)), (Strings{"a b", "c", "d e"}));
    // "b ccc" would cost 15: the repair is refused and both pieces stay.
    EXPECT_EQ(synth::splitAtWordBoundaries("a b ccc", budget(13)), (Strings{"a b", "ccc"}));
    // Each word alone costs exactly 11, and joining "b c" to rescue the last word would cost 13,
    // so the three stay apart.
    EXPECT_EQ(synth::splitAtWordBoundaries("a b c", budget(11)), (Strings{"a", "b", "c"}));
    // One word, however long, is never cut.
    EXPECT_EQ(synth::splitAtWordBoundaries(" supercalifragilistic ", budget(3)), (Strings{" supercalifragilistic "}));
}

TEST_F(PocketTtsChunking, OversizedSentencesPackClausesThenWords) {
    // "aa," costs 12, not 13, because normalising replaces the trailing comma with the full stop:
    // 8 spaces, 2 letters, the stop and the leading "▁". "aa, bb," costs 16 by the same count,
    // which is why the next budget joins two clauses. In the last case "aa bb cc," costs 18, over
    // 13, so that clause is cut into words.
    EXPECT_EQ(synth::splitOversizedSentence("aa, bb, cc", budget(12)), (Strings{"aa,", "bb,", "cc"}));
    EXPECT_EQ(synth::splitOversizedSentence("aa, bb, cc", budget(16)), (Strings{"aa, bb,", "cc"}));
    EXPECT_EQ(synth::splitOversizedSentence("aa bb cc, dd", budget(13)), (Strings{"aa", "bb", "cc,", "dd"}));
}

TEST_F(PocketTtsChunking, ChunksAreSentencesMergedUpToThePreferredSize) {
    // Empty text still yields one chunk, so a caller gets an entry to work on.
    EXPECT_EQ(synth::chunkTextWithMetadata("", budget(10), std::nullopt), (std::vector<Chunk>{{"", false}}));
    EXPECT_EQ(synth::chunkTextWithMetadata("  Hello\n\nthere. Bye.  ", budget(100), std::nullopt),
              (std::vector<Chunk>{{"Hello there. Bye.", false}}));

    // The first two sentences together cost 21 tokens without padding, so they merge under a
    // preferred size of 25 but not under 20. Padded they would cost 29, which shows that the
    // preferred size is not measured on the padded form. The third costs 38: over the preferred
    // size, yet uncut because it is within the hard limit of 40.
    const char* text = "One two. Three four. Five six seven eight nine ten eleven.";
    EXPECT_EQ(synth::chunkTextWithMetadata(text, budget(40), 25),
              (std::vector<Chunk>{{"One two. Three four.", false}, {"Five six seven eight nine ten eleven.", false}}));
    EXPECT_EQ(synth::chunkTextWithMetadata(text, budget(40), 20),
              (std::vector<Chunk>{
                  {"One two.", false}, {"Three four.", false}, {"Five six seven eight nine ten eleven.", false}}));

    // Pieces of a cut sentence continue it, and merge only with one another.
    EXPECT_EQ(synth::chunkTextWithMetadata("aa bb cc dd", budget(13), std::nullopt),
              (std::vector<Chunk>{{"aa", false}, {"bb cc dd", true}}));
}

TEST_F(PocketTtsChunking, TheVoicesCacheUseBoundsEachChunk) {
    // "        Aa bb cc." is 18 tokens and needs 44 frames: 450 + 18 + 44 fills the cache exactly.
    EXPECT_EQ(synth::chunkTextWithMetadata("aa bb cc", budget(100, 450), 50),
              (std::vector<Chunk>{{"aa bb cc", false}}));
    EXPECT_EQ(synth::chunkTextWithMetadata("aa bb cc", budget(100, 451), 50),
              (std::vector<Chunk>{{"aa", false}, {"bb cc", true}}));
    // Nothing fits at 500: single words pass through.
    EXPECT_EQ(synth::chunkTextWithMetadata("aa bb cc", budget(100, 500), 50),
              (std::vector<Chunk>{{"aa", false}, {"bb", true}, {"cc", true}}));
    // The same text with no position given: only the limits of 100 and 50 apply, and 18 tokens
    // meet both.
    EXPECT_EQ(synth::chunkTextWithMetadata("aa bb cc", budget(100), 50), (std::vector<Chunk>{{"aa bb cc", false}}));
}
