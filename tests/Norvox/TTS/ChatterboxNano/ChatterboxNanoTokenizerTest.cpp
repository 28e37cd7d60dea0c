/*
 * Checks the byte-level BPE and the Nano tokenizer built on it, with small vocabularies held in
 * memory. Encoding cuts out added tokens, splits the rest into pieces, maps their bytes to
 * characters, merges neighbours by rank and looks up the ids. Text normalisation is a separate
 * static step that encode does not need. Malformed JSON fails in the constructor, while the range
 * of the ids is checked only by validate.
 */
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoTokenizer.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Common/ByteLevelBpe.hpp"
#include "tests/support/Failures.hpp"

#include <gtest/gtest.h>

using norvox::ByteLevelBpe;
using norvox::ChatterboxError;
using norvox::ChatterboxNanoTokenizer;
using testsupport::failureOf;
using Ids = std::vector<std::int64_t>;

namespace {

// "Ġ" is the byte character of the blank.
const std::string blank = "\u0120";

// The vocabulary stays fixed, so differences in the ids come from the merges and added tokens
// alone. Its greatest id is 90.
ChatterboxNanoTokenizer tokenizer(std::string merges, std::string added = "{}") {
    return ChatterboxNanoTokenizer({.vocabJson = R"({"h": 1, "i": 2, "hi": 3, "Ġ": 4, "Ġh": 5, "Ġhi": 6, "t": 7,
                                                    "!": 8, "<x>": 90, "ab": 11, "c": 12, "d": 13, "a": 14})",
                                    .merges = std::move(merges),
                                    .addedTokensJson = std::move(added)});
}

} // namespace

TEST(ByteLevelBpe, MapsBytesThroughThePublishedTable) {
    const auto table = ByteLevelBpe::bytesToUnicode();
    // Bytes without a printable character of their own are numbered from U+0100 in byte order, so
    // the blank, 0x20, becomes U+0120. 0xAD is the 68th of them and gets U+0143.
    EXPECT_EQ(table[0x00], "\u0100");
    EXPECT_EQ(table[0x20], "\u0120");
    EXPECT_EQ(table[0x0A], "\u010A");
    EXPECT_EQ(table[0xAD], "\u0143");
    EXPECT_EQ(table['A'], "A");
    EXPECT_EQ(table[0xFF], "\u00FF");
    // "é" is two bytes in UTF-8 and so becomes two symbols.
    EXPECT_EQ(ByteLevelBpe::mapBytes("\xC3\xA9 ", table), (std::vector<std::string>{"\u00C3", "\u00A9", "\u0120"}));
    // One merge per pass, the leftmost of equal ranks first.
    const ByteLevelBpe::MergeRanks ranks{{"a a", 0}};
    // After the first merge the pair is "aa a", which has no rank, so merging stops.
    EXPECT_EQ(ByteLevelBpe::bpe({"a", "a", "a"}, ranks), (std::vector<std::string>{"aa", "a"}));
}

TEST(ChatterboxNanoTokenizer, EncodesPiecesBytesAndAddedTokens) {
    // The header line does not count: "h i" is rank 0 and beats "Ġ h" (rank 1).
    const auto merged = tokenizer("#version: 0.2\nh i\n\n" + blank + " h\n" + blank + "h i\n");
    // In " hi" the symbols h and i join first; no merge then joins "Ġ" with "hi", so the blank
    // keeps its own id 4.
    EXPECT_EQ(merged.encode("hi hi"), (Ids{3, 4, 3}));
    // With the ranks turned round "Ġ h" joins first and "Ġh i" follows, which ends in id 6.
    const auto blankFirst = tokenizer(blank + " h\n" + blank + "h i\nh i\n");
    // The blank before a word starts its piece: " hi" is one symbol "Ġhi".
    EXPECT_EQ(blankFirst.encode("hi hi"), (Ids{3, 6}));
    // Without merges every byte is looked up alone; bytes without an entry vanish.
    EXPECT_EQ(tokenizer("").encode("hi \u00E9!"), (Ids{1, 2, 4, 8}));
    // An added token is cut out even inside a word.
    EXPECT_EQ(tokenizer("a b\n", R"({"<x>": 90})").encode("ab<x>cd"), (Ids{11, 90, 12, 13}));
    EXPECT_TRUE(tokenizer("").encode("").empty());
}

TEST(ChatterboxNanoTokenizer, FilesAndIdsAreChecked) {
    const std::string prefix = "Chatterbox asset is malformed: ";
    // Returns the constructor's error text, so each case differs only in its JSON.
    const auto built = [](std::string vocab, std::string added) {
        return failureOf<ChatterboxError>(
            [&] { ChatterboxNanoTokenizer({.vocabJson = vocab, .merges = "", .addedTokensJson = added}); });
    };
    EXPECT_EQ(built("[]", "{}"), prefix + "vocab.json: not an object");
    EXPECT_EQ(built(R"({"a": 1.5})", "{}"), prefix + "vocab.json: non-integer id for 'a'");
    EXPECT_EQ(built("{}", R"({"<x>": "7"})"), prefix + "added_tokens.json: non-integer id for '<x>'");

    // The bound is exclusive: 90 passes under 91 and fails under 90.
    const auto sound = tokenizer("");
    sound.validate(91);
    EXPECT_EQ(failureOf<ChatterboxError>([&] { sound.validate(90); }), prefix + "vocab id 90 for '<x>' outside 0..<90");
    const auto negative =
        ChatterboxNanoTokenizer({.vocabJson = "{}", .merges = "", .addedTokensJson = R"({"<n>": -1})"});
    EXPECT_EQ(failureOf<ChatterboxError>([&] { negative.validate(5); }),
              prefix + "added-token id -1 for '<n>' outside 0..<5");
}

TEST(ChatterboxNanoTokenizer, PuncNormFoldsLessThanTheMultilingualOne) {
    struct Case {
        std::string input, output;
    };
    // Three dots and the semicolon stay here, and blanks alone give an empty text, not the
    // placeholder sentence. A closing comma counts as an ending, so "Wait," gets no full stop.
    for (const auto& c :
         {Case{"", "You need to add some text for me to talk."}, Case{"   ", ""}, Case{"wait\u2026", "Wait,"},
          Case{"so... then; yes", "So... then; yes."}, Case{"x : y \u2014 z", "X, y - z."}, Case{"ok!", "Ok!"}}) {
        EXPECT_EQ(ChatterboxNanoTokenizer::puncNorm(c.input), c.output) << c.input;
    }
}
