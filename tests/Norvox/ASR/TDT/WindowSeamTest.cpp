/*
 * Checks how the final window is joined to the text before it. Given both token lists, their
 * frames and pieces, and where the last earlier word starts, the reconciliation says how many
 * tokens to drop from each side so that a word at the seam appears once. The table covers
 * repeated, extended, cut-off and differently heard words. The last test covers the word helpers:
 * where words start, how far they extend and how their text is normalised.
 */
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "tests/Norvox/ASR/TDT/PieceNotation.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using Pieces = std::vector<std::string>;
using Timestamps = std::vector<std::int64_t>;
using tdttest::piece;
using tdttest::pieces;

// One seam and the expected result. Empty id lists are filled in by the test; the suppressed lists
// hold a copy that was already removed from the current window, with its frames.
struct SeamCase {
    const char* name;
    Pieces previous;
    Timestamps previousFrames;
    std::vector<int> previousIds;
    Pieces current;
    Timestamps currentFrames;
    std::vector<int> currentIds;
    Pieces suppressed;
    Timestamps suppressedFrames;
    std::int64_t droppedPrevious;
    std::int64_t droppedCurrent;
};

// Distinct ids for pieces unless a case gives them.
std::vector<int> idsFor(const Pieces& list, int base) {
    // The test uses bases 100 and 200, so generated ids of the two windows never coincide. Cases
    // without ids can therefore match only through pieces and frames.
    std::vector<int> ids;
    for (std::size_t i = 0; i < list.size(); ++i)
        ids.push_back(base + static_cast<int>(i));
    return ids;
}

TEST(WindowSeamTest, WorkedExamples) {
    const SeamCase cases[] = {
        {"new window hears a longer trailing word",
         pieces({"_the", "_cat", "_some"}),
         {10, 20, 30},
         {},
         pieces({"_something", "_else"}),
         {29, 40},
         {},
         {},
         {},
         1,
         0},
        {"repeated trailing word",
         pieces({"_the", "_cat", "_sat"}),
         {10, 20, 30},
         {1, 2, 3},
         pieces({"_sat", "_on"}),
         {31, 40},
         {3, 5},
         {},
         {},
         0,
         1},
        {"suppressed copy, token overlap",
         pieces({"_the", "_cat", "_sat"}),
         {10, 20, 30},
         {1, 2, 3},
         pieces({"_sat", "_on"}),
         {31, 40},
         {3, 5},
         pieces({"_sat"}),
         {30},
         0,
         1},
        {"leading continuation",
         pieces({"_the", "_cat", "_sat", "_dow"}),
         {10, 20, 30, 40},
         {},
         pieces({"n", "_on", "_the"}),
         {41, 45, 50},
         {},
         {},
         {},
         0,
         1},
        {"trailing word heard differently",
         pieces({"_i", "_want", "_to", "_go"}),
         {10, 20, 30, 40},
         {},
         pieces({"_no", "_way"}),
         {38, 50},
         {},
         {},
         {},
         1,
         0},
        {"new window not past the old one",
         pieces({"_i", "_want", "_to", "_go"}),
         {10, 20, 30, 40},
         {},
         pieces({"_no"}),
         {38},
         {},
         {},
         {},
         0,
         0},
        {"complete and trailing word repeated",
         pieces({"_i", "_want", "_to", "_go"}),
         {10, 20, 30, 40},
         {1, 2, 3, 4},
         pieces({"_to", "_go", "_home"}),
         {31, 41, 55},
         {3, 4, 9},
         {},
         {},
         0,
         2},
        {"trailing punctuation repeated",
         pieces({"_hi", "_there", "."}),
         {10, 20, 25},
         {},
         pieces({"_there", ".", "_now"}),
         {21, 26, 40},
         {},
         {},
         {},
         0,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsrManager::WindowSeam seam;
        seam.previousTokens = c.previousIds.empty() ? idsFor(c.previous, 100) : c.previousIds;
        seam.previousTimestamps = c.previousFrames;
        seam.previousPieces = c.previous;
        // Dereferenced without a check, so the previous pieces of each case must hold a marked
        // word after index 0.
        seam.trailingWordStart = *AsrManager::trailingWordStartIndex(c.previous);
        seam.currentTokens = c.currentIds.empty() ? idsFor(c.current, 200) : c.currentIds;
        seam.currentTimestamps = c.currentFrames;
        seam.currentPieces = c.current;
        seam.suppressedPieces = c.suppressed;
        seam.suppressedTimestamps = c.suppressedFrames;
        const auto result = AsrManager::reconcileFinalWindowSeam(seam);
        // When "_go" at 40 meets "_no" at 38, the earlier word gives way only if the new window
        // continues past it, as "_way" at 50 does. If the new window ends at 38, both sides stay.
        EXPECT_EQ(result.droppedPrevious, c.droppedPrevious);
        EXPECT_EQ(result.droppedCurrent, c.droppedCurrent);
    }
}

TEST(WindowSeamTest, InconsistentInputReconcilesNothing) {
    AsrManager::WindowSeam seam;
    seam.previousTokens = {1, 2, 3};
    seam.previousTimestamps = {10, 20, 30};
    seam.previousPieces = pieces({"_the", "_cat", "_sat"});
    seam.currentTokens = {3, 5};
    seam.currentTimestamps = {31, 40};
    seam.currentPieces = pieces({"_sat", "_on"});
    // A trailing word that starts at index 0 has nothing before it and is rejected.
    seam.trailingWordStart = 0;
    EXPECT_EQ(AsrManager::reconcileFinalWindowSeam(seam).droppedCurrent, 0);
    seam.trailingWordStart = 2;
    // The same data with a valid start does drop the repeated "_sat", which shows that the zeros
    // around this line come from the altered field alone.
    EXPECT_EQ(AsrManager::reconcileFinalWindowSeam(seam).droppedCurrent, 1);
    auto empty = seam;
    empty.currentTokens.clear();
    empty.currentTimestamps.clear();
    empty.currentPieces.clear();
    EXPECT_EQ(AsrManager::reconcileFinalWindowSeam(empty).droppedCurrent, 0);
    auto shortPieces = seam;
    // Three tokens with two pieces no longer line up, so nothing is dropped.
    shortPieces.previousPieces.pop_back();
    EXPECT_EQ(AsrManager::reconcileFinalWindowSeam(shortPieces).droppedCurrent, 0);
}

TEST(WindowSeamTest, WordPieces) {
    // A marked word at index 0 does not count either: the result is the start of a last word that
    // has another before it.
    EXPECT_FALSE(AsrManager::trailingWordStartIndex(pieces({"a", "b"})));
    EXPECT_FALSE(AsrManager::trailingWordStartIndex(pieces({"_a", "b"})));
    EXPECT_EQ(AsrManager::trailingWordStartIndex(pieces({"_a", "_b", "c"})), 1u);

    // An apostrophe joins the pieces around it into one word, whereas a comma or a hyphen ends the
    // word.
    EXPECT_EQ(AsrManager::wordExtent(pieces({"_don", "\u2019", "t"}), 0), 3u);
    EXPECT_EQ(AsrManager::wordExtent(pieces({"_end", ",", "_next"}), 0), 1u);
    EXPECT_EQ(AsrManager::wordExtent(pieces({"_well", "-", "_known"}), 0), 1u);

    const auto apostrophe = pieces({"_'", "s"});
    EXPECT_FALSE(AsrManager::startsWordPiece(pieces({"word"}), 0));
    EXPECT_TRUE(AsrManager::startsWordPiece(pieces({"_word"}), 0));
    EXPECT_FALSE(AsrManager::startsWordPiece(pieces({"_,"}), 0));
    // A marked apostrophe starts a word only when an unmarked piece continues it, as in "'s".
    // Before another marked piece it is mere punctuation.
    EXPECT_TRUE(AsrManager::startsWordPiece(apostrophe, 0));
    EXPECT_FALSE(AsrManager::startsWordPiece(pieces({"_'", "_s"}), 0));

    // The core is lower case, has a plain apostrophe in place of the curly one and loses the full
    // stop, so differently written copies compare equal.
    EXPECT_EQ(AsrManager::wordCore(pieces({"_Don", "\u2019", "t", "."})), "don't");
    EXPECT_EQ(AsrManager::wordCore(pieces({"_", ".", " "})), "");
    EXPECT_TRUE(AsrManager::isPunctuationPiece(piece("_ .")));
    // A currency sign carries meaning and is not treated as punctuation.
    EXPECT_FALSE(AsrManager::isPunctuationPiece(piece("_$")));

    // The leading "n" continues a word from before the list, so the first word is the first marked
    // one.
    EXPECT_EQ(AsrManager::firstWordPieces(pieces({"n", "_on", "_the"})), pieces({"_on"}));
    EXPECT_TRUE(AsrManager::firstWordPieces(pieces({"n", "."})).empty());
    // The unmarked "x" belongs to no word here, and the limit of 3 leaves out "_c", at index 3 and
    // frame 4. The word found takes the frame of its first piece.
    const auto found = AsrManager::words(pieces({"x", "_a", "b", "_c"}), {1, 2, 3, 4}, 3);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].core, "ab");
    EXPECT_EQ(found[0].frame, 2);
}

} // namespace
} // namespace norvox
