/*
 * Checks the static helpers that prepare vocabulary biasing: turning token biases into a candidate
 * list, spotting text that holds a CJK scalar, and grouping token ids by piece.
 */
#include "Norvox/Streaming/NemotronVocabularyBias.hpp"
#include "platform/core/Unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvox {
namespace {

using Bias = NemotronVocabularyBias;

TEST(NemotronVocabularyBias, CandidatesCarryEveryEntry) {
    EXPECT_TRUE(Bias::candidateList({}).empty());
    auto candidates = Bias::candidateList({{7, 1.5f}, {-2, 0.25f}, {40, 3.0f}});
    // The list comes in no promised order, so it is sorted by token id before the comparison.
    std::sort(candidates.begin(), candidates.end(), [](auto a, auto b) { return a.tokenId < b.tokenId; });
    EXPECT_EQ(candidates, (std::vector<Bias::Candidate>{{-2, 0.25f}, {7, 1.5f}, {40, 3.0f}}));
}

TEST(NemotronVocabularyBias, CjkScalarTestCoversFiveBlocks) {
    const auto single = [](char32_t scalar) {
        return Bias::containsCjkScalar(platform::unicode::fromCodePoints({scalar}));
    };
    // First and last scalar of the five blocks, in pairs.
    for (char32_t yes : {0x3040, 0x30FF, 0x3400, 0x4DBF, 0x4E00, 0x9FFF, 0xAC00, 0xD7AF, 0xF900, 0xFAFF})
        EXPECT_TRUE(single(yes)) << std::hex << static_cast<std::uint32_t>(yes);
    // The first seven sit one scalar outside a block, such as 0x3100 after 0x30FF.
    for (char32_t no : {0x303F, 0x3100, 0x4DC0, 0xA000, 0xABFF, 0xD7B0, 0xFB00, 0x3000, 0xFF71, 0x1100, 0x20000})
        EXPECT_FALSE(single(no)) << std::hex << static_cast<std::uint32_t>(no);
    EXPECT_FALSE(Bias::containsCjkScalar(""));
    EXPECT_TRUE(Bias::containsCjkScalar("GPU \u6F22"));
}

TEST(NemotronVocabularyBias, FilesIdsUnderTheirPieces) {
    Bias::IdsByPiece ids;
    Bias::fileTokenId(ids, "\u2581the", 5);
    Bias::fileTokenId(ids, "the", 9);
    // A repeated piece collects its ids in filing order.
    Bias::fileTokenId(ids, "\u2581the", 12);
    EXPECT_EQ(ids, (Bias::IdsByPiece{{"\u2581the", {5, 12}}, {"the", {9}}}));
}

} // namespace
} // namespace norvox
