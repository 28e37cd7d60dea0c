/*
 * Checks how a word that was decoded twice around a window seam, differing only in case, is
 * reduced to one copy. A case lists pieces with their frames; the helper turns them into a token
 * stream and a matching vocabulary, runs the collapse, and maps the surviving tokens back to
 * pieces for comparison. The pass needs no audio, only the tokens, the vocabulary and the overlap
 * length, which sets how far apart two copies may lie.
 */
#include "Norvox/ASR/TDT/ChunkProcessor.hpp"

#include "Norvox/Foundation/Audio/ArrayAudioSampleSource.hpp"
#include "tests/Norvox/ASR/TDT/PieceNotation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace norvox {
namespace {

using tdttest::piece;
using tdttest::pieces;

// A token stream under test, with the vocabulary that gives its ids a text.
struct Collapse {
    TokenVocabulary vocabulary;
    std::vector<ChunkToken> tokens;

    // Each distinct piece gets its own id.
    Collapse(std::initializer_list<std::pair<const char*, std::int64_t>> pieces) {
        std::map<std::string, int> ids;
        for (const auto& [text, frame] : pieces) {
            // The size is read before the insertion, so ids start at 1. A piece seen before keeps
            // its first id, whereas "_the" and "_The" get different ones.
            const auto [found, added] = ids.emplace(piece(text), static_cast<int>(ids.size()) + 1);
            if (added) vocabulary[found->second] = found->first;
            tokens.push_back({found->second, frame, 0.9f, 1});
        }
    }

    // The default overlap of 2.0 s reaches 2.0 / 0.08 = 25 frames. Looking up the kept tokens
    // requires each id to be in the vocabulary, so this cannot be used once the vocabulary has
    // been cleared.
    std::vector<std::string> run(double overlapSeconds = 2.0) const {
        const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 0,
                                       AppLogger("ChunkProcessor"), overlapSeconds, 1280, 0);
        std::vector<std::string> kept;
        for (const auto& token : processor.collapseSeamWordDuplicates(tokens, vocabulary))
            kept.push_back(vocabulary.at(static_cast<int>(token.token)));
        return kept;
    }
};

TEST(SeamWordsTest, CollapsesCaseVariantRepeatsAtSeams) {
    struct Case {
        const char* name;
        Collapse input;
        std::vector<std::string> expected;
    };
    // In the pairs that collapse, the capitalised copy goes whether it comes first or second. A
    // comma without a word marker belongs to the word before it, so the repeats remain neighbours;
    // with a marker it is a word of its own and separates them.
    const Case cases[] = {
        {"a capitalised repeat goes",
         {{"_of", 0}, {"_the", 4}, {"_The", 8}, {"_cat", 12}},
         pieces({"_of", "_the", "_cat"})},
        {"a capitalised first word goes", {{"_The", 0}, {"_the", 3}}, pieces({"_the"})},
        {"exact repeats stay", {{"_the", 0}, {"_the", 3}}, pieces({"_the", "_the"})},
        {"a sentence end keeps both", {{"_the", 0}, {".", 1}, {"_The", 3}}, pieces({"_the", ".", "_The"})},
        {"30 frames apart is beyond the seam", {{"_Paris", 0}, {"_paris", 30}}, pieces({"_Paris", "_paris"})},
        {"25 frames apart is within it", {{"_Paris", 0}, {"_paris", 25}}, pieces({"_paris"})},
        {"a digit first keeps both", {{"_2nd", 0}, {"_2ND", 3}}, pieces({"_2nd", "_2ND"})},
        {"a comma word breaks the chain", {{"_the", 0}, {"_,", 1}, {"_The", 3}}, pieces({"_the", "_,", "_The"})},
        {"a joined comma does not", {{"_the", 0}, {",", 1}, {"_The", 3}}, pieces({"_the", ","})},
        {"an unmarked first piece is the first word", {{"the", 0}, {"_The", 3}}, pieces({"the"})},
        {"a run of capitalised repeats goes whole",
         {{"_the", 0}, {"_The", 3}, {"_THE", 6}, {"_cat", 9}},
         pieces({"_the", "_cat"})},
        {"a quote after the full stop does not end the sentence",
         {{"_the", 0}, {".\"", 1}, {"_The", 3}},
         pieces({"_the", ".\""})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.input.run(), c.expected) << c.name;
}

TEST(SeamWordsTest, LeavesShortStreamsAndEmptyVocabulariesAlone) {
    Collapse single{{"_The", 0}};
    EXPECT_EQ(single.run(), pieces({"_The"}));
    Collapse unknown{{"_The", 0}, {"_the", 1}};
    // With their pieces known these two tokens would collapse to "_the". Without any text to
    // compare, both have to stay.
    unknown.vocabulary.clear();
    const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 0,
                                   AppLogger("ChunkProcessor"), 2.0, 1280, 0);
    EXPECT_EQ(processor.collapseSeamWordDuplicates(unknown.tokens, unknown.vocabulary), unknown.tokens);
    // The seam reach follows the overlap: 1.0 s reaches 13 frames (12.5 rounded away from zero).
    Collapse reach{{"_Paris", 0}, {"_paris", 13}};
    EXPECT_EQ(reach.run(1.0), pieces({"_paris"}));
}

} // namespace
} // namespace norvox
