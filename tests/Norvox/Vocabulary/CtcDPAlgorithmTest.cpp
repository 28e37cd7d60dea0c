/*
 * Checks the dynamic programming that finds a keyword's tokens in a matrix of per-frame log
 * probabilities. Some tests read the filled table directly, others go through ctcWordSpotMultiple
 * and look at the detections it returns. The matrices are mostly blank with a few tokens placed at
 * chosen frames, so the expected scores reduce to multiples of log 0.9 and the expected frames can
 * be counted by hand.
 */
#include "Norvox/Vocabulary/CtcDPAlgorithm.hpp"
#include "tests/Norvox/Vocabulary/LogProbMatrix.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

using Detection = CtcDPAlgorithm::Detection;
using vocabtest::LogProbMatrix;
// The last id of the ten-column matrices used here, so the tokens placed by the tests do not
// collide with it.
constexpr int blankToken = 9;
constexpr int wildcard = -1;

// The default threshold lies far below the log 0.9 scores expected here, so it does not hide a
// detection that a test is looking for.
std::vector<Detection> spot(const CtcLogProbs& frames, const std::vector<int>& keyword, float minScore = -1000.0f,
                            int blankId = blankToken) {
    return CtcDPAlgorithm::ctcWordSpotMultiple(frames, keyword, minScore, true, blankId);
}

TEST(CtcDPAlgorithm, FindsNothingWithoutKeywordFramesOrRoom) {
    // Four frames cannot hold five tokens, even wildcards. In the last check the best path scores
    // log 0.9, about -0.105, which misses the threshold of -0.01.
    const LogProbMatrix frames(4, 10, blankToken);
    EXPECT_TRUE(spot(frames, {}).empty());
    EXPECT_TRUE(spot({}, {1}).empty());
    EXPECT_TRUE(spot(frames, {wildcard, wildcard, wildcard, wildcard, wildcard}).empty()); // N > T
    // Without a threshold that the best path reaches, nothing either.
    EXPECT_TRUE(spot(LogProbMatrix(4, 10, blankToken).hear(1, 3), {3}, -0.01f).empty());
}

TEST(CtcDPAlgorithm, ReportsHalfOpenFrameRanges) {
    struct Case {
        const char* name;
        CtcLogProbs frames;
        std::vector<int> keyword;
        std::vector<Detection> expected;
    };
    const LogProbMatrix silent(8, 10, blankToken);
    const float p = std::log(0.9f);
    // endFrame is exclusive, so a token at frame 5 alone gives 5 to 6. Ranges 1 to 3 and 3 to 5
    // touch and become 1 to 5, while 1 to 3 and 4 to 6 stay separate. Scores are per token, so a
    // two-token word still reports log 0.9.
    for (const auto& c : std::vector<Case>{
             {"one wildcard: a plateau at 0, reported at its last row", silent, {wildcard}, {{0.0f, 0, 8}}},
             {"a token heard only at frame 5", LogProbMatrix(8, 10, blankToken).hear(5, 4), {4}, {{p, 5, 6}}},
             {"a word over two frames", LogProbMatrix(8, 10, blankToken).hearRun(2, {4, 6}), {4, 6}, {{p, 2, 4}}},
             {"two touching occurrences merge",
              LogProbMatrix(8, 10, blankToken).hearRun(1, {4, 6, 4, 6}),
              {4, 6},
              {{p, 1, 5}}},
             {"a frame between them keeps them apart",
              LogProbMatrix(8, 10, blankToken).hearRun(1, {4, 6}).hearRun(4, {4, 6}),
              {4, 6},
              {{p, 1, 3}, {p, 4, 6}}},
         }) {
        SCOPED_TRACE(c.name);
        const auto found = spot(c.frames, c.keyword);
        ASSERT_EQ(found.size(), c.expected.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_NEAR(found[i].score, c.expected[i].score, 1e-5);
            EXPECT_EQ(found[i].startFrame, c.expected[i].startFrame);
            EXPECT_EQ(found[i].endFrame, c.expected[i].endFrame);
        }
    }
}

TEST(CtcDPAlgorithm, ARepeatedTokenNeedsABlankBetweenItsCopies) {
    // Without a blank, two frames of 7 are one long 7, so the pair has no path in two frames. The
    // third frame makes room for the blank at frame 1, and the match covers 0 to 3.
    const auto twice = LogProbMatrix(2, 10, blankToken).hearRun(0, {7, 7});
    EXPECT_TRUE(spot(twice, {7, 7}).empty());
    const auto withGap = LogProbMatrix(3, 10, blankToken).hear(0, 7).hear(2, 7);
    const auto found = spot(withGap, {7, 7});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].startFrame, 0);
    EXPECT_EQ(found[0].endFrame, 3);
    // Different tokens may follow each other directly.
    EXPECT_EQ(spot(LogProbMatrix(2, 10, blankToken).hearRun(0, {7, 8}), {7, 8}).size(), 1u);
}

TEST(CtcDPAlgorithm, ScoresAreNormalisedByTheNonWildcardTokens) {
    const auto frames = LogProbMatrix(6, 10, blankToken).hearRun(1, {2, 3, 4});
    // Rows count frames consumed and columns count keyword tokens matched, so row 4, column 3 is
    // the whole keyword after frames 0 to 3. The table keeps the raw sum of 2 log 0.9; the
    // detection below divides it by the two real tokens.
    const auto table = CtcDPAlgorithm::fillDPTable(frames.rows(), {2, wildcard, 4}, blankToken);
    // After frame 3 the keyword is matched through frame 3 (the wildcard takes frame 2 free).
    EXPECT_NEAR(table.score(4, 3), 2 * std::log(0.9f), 1e-5);
    EXPECT_EQ(table.start(4, 3), 1);
    EXPECT_EQ(table.end(4, 3), 4);
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({2, wildcard, 4}), 2);
    const auto found = spot(frames, {2, wildcard, 4});
    ASSERT_FALSE(found.empty());
    EXPECT_NEAR(found[0].score, std::log(0.9f), 1e-5);
    // Two wildcards cannot skip to each other: their path pays the blank between them.
    const auto table2 =
        CtcDPAlgorithm::fillDPTable(LogProbMatrix(3, 10, blankToken).rows(), {wildcard, wildcard}, blankToken);
    EXPECT_NEAR(table2.score(3, 2), std::log(0.9f), 1e-5);
}

TEST(CtcDPAlgorithm, ABlankOutsideTheRowIsFree) {
    // Id 42 does not exist in rows of ten entries, so waiting after the token costs nothing. With
    // blank 9 the two remaining frames are charged and the same cell scores lower.
    const auto frames = LogProbMatrix(4, 10, blankToken).hear(1, 3, 0.5f);
    const auto table = CtcDPAlgorithm::fillDPTable(frames.rows(), {3}, 42);
    EXPECT_NEAR(table.score(4, 1), std::log(0.5f), 1e-5); // the blanks after it cost nothing
    EXPECT_LT(CtcDPAlgorithm::fillDPTable(frames.rows(), {3}, blankToken).score(4, 1), std::log(0.5f));
    // A token id beyond a short row is impossible there.
    const CtcLogProbs ragged{{0.0f}, {-1.0f, -0.1f}};
    // Row 0 has only id 0, so token 1 can match only at frame 1, which ends the match at 2.
    EXPECT_EQ(CtcDPAlgorithm::fillDPTable(ragged, {1}, 5).end(2, 1), 2);
}

} // namespace
} // namespace norvox
