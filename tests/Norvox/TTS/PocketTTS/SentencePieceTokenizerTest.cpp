#include "Norvox/TTS/PocketTTS/SentencePieceTokenizer.hpp"

#include "tests/support/SentencePieceModelBytes.hpp"

#include <gtest/gtest.h>

#include <limits>

using norvox::SentencePieceTokenizer;
using testsupport::SentencePieceModelBytes;

namespace {

// Ids: 0 "▁", 1 "a", 2 "b", 3 "ab", 4 "<0xC3>", 5 "<0xA9>", 6 "▁a", 7 "c".
SentencePieceTokenizer smallTokenizer() {
    SentencePieceModelBytes model;
    model.piece("\u2581", -1)
        .piece("a", -2)
        .piece("b", -2)
        .piece("ab", -4) // ties with "a" + "b"
        .piece("<0xC3>", -5)
        .piece("<0xA9>", -5)
        .piece("\u2581a", -2.5F)
        .piece("c", -1);
    return SentencePieceTokenizer(model.bytes());
}

} // namespace

TEST(SentencePieceTokenizer, EncodesByBestSegmentation) {
    const auto tokenizer = smallTokenizer();
    struct Case {
        const char* text;
        std::vector<int> ids;
    };
    const std::vector<Case> table{
        {"", {}},
        {" ", {0, 0}},           // two "▁"
        {"a", {6}},              // "▁a" beats "▁" + "a"
        {"cab", {0, 7, 3}},      // of the equal "a"+"b" and "ab", the longer last piece wins
        {"é", {0, 4, 5}},        // byte pieces in UTF-8 order
        {"c\u00FCc", {0, 7, 7}}, // ü has no byte piece for FC: dropped, neighbours unchanged
        {"c\tc", {0, 7, 7}},     // a tab is not a space and has no piece
        {"ab ab", {6, 2, 6, 2}}, // the space becomes "▁" and joins "▁a"
    };
    for (const auto& row : table) {
        EXPECT_EQ(tokenizer.encode(row.text), row.ids) << row.text;
    }
}

TEST(SentencePieceTokenizer, KeysAreCanonicallyEquivalent) {
    SentencePieceModelBytes model;
    model.piece("\u2581", -1).piece("e\u0301", -1); // é decomposed in the file
    const SentencePieceTokenizer tokenizer(model.bytes());
    EXPECT_EQ(tokenizer.encode("\u00E9"), (std::vector<int>{0, 1}));
    EXPECT_EQ(tokenizer.maxPieceLength(), 2u);
}

TEST(SentencePieceTokenizer, VocabularyFacts) {
    const auto tokenizer = smallTokenizer();
    EXPECT_EQ(tokenizer.pieces().size(), 8u);
    EXPECT_EQ(tokenizer.maxPieceLength(), 6u); // "<0xC3>"
    EXPECT_EQ(tokenizer.unknownScore(), -15.0F);

    SentencePieceModelBytes positive;
    positive.piece("a", 2).piece("b", std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(SentencePieceTokenizer(positive.bytes()).unknownScore(), -10.0F);

    const SentencePieceTokenizer empty(std::span<const std::uint8_t>{});
    EXPECT_TRUE(empty.pieces().empty());
    EXPECT_EQ(empty.maxPieceLength(), 0u);
    EXPECT_TRUE(empty.encode("abc").empty());
}

TEST(SentencePieceTokenizer, EmptyPiecesLeaveOnlyByteFallback) {
    SentencePieceModelBytes model;
    model.piece("", -1).piece("", -2);
    for (unsigned byte : {0xE2u, 0x96u, 0x81u, 0x61u}) {
        char text[8];
        std::snprintf(text, sizeof text, "<0x%02X>", byte);
        model.piece(text, -3);
    }
    const SentencePieceTokenizer tokenizer(model.bytes());
    EXPECT_EQ(tokenizer.maxPieceLength(), 6u);
    // "▁" is E2 96 81 and "a" is 61; every scalar is an unknown step through its bytes.
    EXPECT_EQ(tokenizer.encode("a"), (std::vector<int>{2, 3, 4, 5}));

    SentencePieceModelBytes onlyEmpty;
    onlyEmpty.piece("", -1);
    const SentencePieceTokenizer bare(onlyEmpty.bytes());
    EXPECT_EQ(bare.maxPieceLength(), 0u);
    EXPECT_TRUE(bare.encode("hello").empty());
}

TEST(SentencePieceTokenizer, NonFiniteScoresAreNeverChosen) {
    SentencePieceModelBytes model;
    model.piece("\u2581", -1).piece("a", -1).piece("\u2581a", std::numeric_limits<float>::infinity());
    EXPECT_EQ(SentencePieceTokenizer(model.bytes()).encode("a"), (std::vector<int>{0, 1}));
}
