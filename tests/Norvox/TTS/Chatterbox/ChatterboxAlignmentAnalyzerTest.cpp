#include "Norvox/TTS/Chatterbox/ChatterboxAlignmentAnalyzer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using norvox::ChatterboxAlignmentAnalyzer;

namespace {

constexpr std::int64_t textStart = 2;
constexpr std::int64_t eos = 9;
constexpr float forbidden = -32768.0f;
constexpr float forced = 32768.0f;

// One attention row over the context: `value` at text position `position`, zero elsewhere.
std::vector<float> rowAt(std::int64_t textLength, std::int64_t position, float value = 1.0f) {
    std::vector<float> row(static_cast<std::size_t>(textStart + textLength), 0.0f);
    row[static_cast<std::size_t>(textStart + position)] = value;
    return row;
}

struct Stepper {
    explicit Stepper(std::int64_t textLength) : length(textLength), analyzer(textStart, textStart + textLength, eos) {}
    // One step with `rows`; gives the logits (ten zeros before the step).
    std::vector<float> step(const std::vector<std::vector<float>>& rows, std::int64_t token) {
        std::vector<float> logits(10, 0.0f);
        EXPECT_TRUE(analyzer.step(logits, rows, token));
        return logits;
    }
    std::vector<float> stepAt(std::int64_t position) { return step({rowAt(length, position)}, nextToken++); }
    std::int64_t length;
    ChatterboxAlignmentAnalyzer analyzer;
    std::int64_t nextToken = 100; // never the same twice in a row
};

bool forcesEnd(const std::vector<float>& logits) {
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (logits[i] != (i == eos ? forced : forbidden)) return false;
    }
    return true;
}

} // namespace

TEST(ChatterboxAlignmentAnalyzer, JumpsOutsideTheWindowAreIgnored) {
    Stepper stepper(20);
    for (int step = 0; step < 12; ++step)
        stepper.stepAt(2);
    EXPECT_EQ(stepper.analyzer.textPosition(), 2);
    EXPECT_EQ(stepper.stepAt(12)[eos], forbidden); // before the last three positions, the end is forbidden
    EXPECT_EQ(stepper.analyzer.textPosition(), 2);
    stepper.stepAt(8);
    EXPECT_EQ(stepper.analyzer.textPosition(), 8);
    stepper.stepAt(5);
    EXPECT_EQ(stepper.analyzer.textPosition(), 5);
}

TEST(ChatterboxAlignmentAnalyzer, EarlyStepsSeeOnlyTheTextReachedSoFar) {
    Stepper stepper(10);
    // Position 3 outweighs 0, but the first step keeps only position 0.
    auto row = rowAt(10, 3, 0.9f);
    row[textStart] = 0.1f;
    stepper.step({row}, 1);
    EXPECT_EQ(stepper.analyzer.textPosition(), 0);
    stepper.stepAt(1);
    stepper.stepAt(2);
    stepper.step({row}, 2); // the fourth step keeps positions 0 ... 3
    EXPECT_EQ(stepper.analyzer.textPosition(), 3);
}

TEST(ChatterboxAlignmentAnalyzer, ALongTailAfterCompletionForcesTheEnd) {
    Stepper stepper(10);
    // Two steps at the start, so that by the tail every text position can carry attention.
    stepper.stepAt(0);
    stepper.stepAt(0);
    for (std::int64_t position = 0; position < 7; ++position)
        EXPECT_EQ(stepper.stepAt(position)[eos], forbidden) << position;
    // Reaching position 7 completes the text; that step never forces the end.
    const auto completing = stepper.stepAt(7);
    EXPECT_TRUE(stepper.analyzer.complete());
    EXPECT_EQ(completing[eos], 0.0f);
    EXPECT_FALSE(forcesEnd(completing));
    const auto tailRow = rowAt(10, 9, 2.0f);
    EXPECT_FALSE(forcesEnd(stepper.step({tailRow}, 1)));
    EXPECT_FALSE(forcesEnd(stepper.step({tailRow}, 2)));
    EXPECT_TRUE(forcesEnd(stepper.step({tailRow}, 3)));
}

TEST(ChatterboxAlignmentAnalyzer, RepeatedAttentionAfterCompletionForcesTheEnd) {
    Stepper stepper(10);
    for (std::int64_t position = 0; position <= 7; ++position)
        stepper.stepAt(position);
    // After the end, the attention returns to the start of the text: 2.0 + 2.0 + 2.0 > 5.
    auto back = rowAt(10, 6, 2.5f);
    back[textStart] = 2.0f;
    EXPECT_FALSE(forcesEnd(stepper.step({back}, 1)));
    EXPECT_FALSE(forcesEnd(stepper.step({back}, 2)));
    EXPECT_TRUE(forcesEnd(stepper.step({back}, 3)));
}

TEST(ChatterboxAlignmentAnalyzer, ATokenDrawnTwiceInARowForcesTheEnd) {
    // Both rules at once: the end is forbidden (position 0 of 10) and forced; forcing wins.
    Stepper stepper(10);
    EXPECT_FALSE(forcesEnd(stepper.step({rowAt(10, 0)}, 7)));
    EXPECT_FALSE(forcesEnd(stepper.step({rowAt(10, 0)}, 9)));
    EXPECT_TRUE(forcesEnd(stepper.step({rowAt(10, 0)}, 9)));

    Stepper two(10);
    EXPECT_FALSE(forcesEnd(two.step({rowAt(10, 0)}, 9)));
    EXPECT_FALSE(forcesEnd(two.step({rowAt(10, 0)}, 9)));
}

TEST(ChatterboxAlignmentAnalyzer, ShortTextsNeverForbidTheEndNorSeeRepetition) {
    Stepper stepper(5);
    for (std::int64_t step = 0; step < 3; ++step)
        EXPECT_EQ(stepper.stepAt(0)[eos], 0.0f);
    // Attention piling up on position 0 is no repetition for a text of five ids.
    Stepper piled(5);
    for (std::int64_t position = 0; position <= 2; ++position)
        piled.stepAt(position);
    ASSERT_TRUE(piled.analyzer.complete());
    auto back = rowAt(5, 1, 2.5f);
    back[textStart] = 2.0f;
    for (int step = 0; step < 4; ++step)
        EXPECT_FALSE(forcesEnd(piled.step({back}, 10 + step)));
    // A long tail still forces it: 2.0 three times in the last column.
    for (int step = 0; step < 2; ++step)
        EXPECT_FALSE(forcesEnd(piled.step({rowAt(5, 4, 2.0f)}, 20 + step)));
    EXPECT_TRUE(forcesEnd(piled.step({rowAt(5, 4, 2.0f)}, 30)));
}

TEST(ChatterboxAlignmentAnalyzer, RefusesStepsItCannotReadWithoutTouchingTheLogits) {
    ChatterboxAlignmentAnalyzer analyzer(textStart, textStart + 10, eos);
    std::vector<float> logits(10, 1.0f);
    EXPECT_FALSE(analyzer.step(logits, {}, 1));
    EXPECT_FALSE(analyzer.step(logits, {std::vector<float>(1, 0.0f)}, 1)); // shorter than textStart
    std::vector<float> shortLogits(5, 1.0f);
    EXPECT_FALSE(analyzer.step(shortLogits, {rowAt(10, 0)}, 1)); // eosIndex outside
    EXPECT_EQ(logits, std::vector<float>(10, 1.0f));
    EXPECT_EQ(analyzer.currFramePos(), 0);
    // A row shorter than textEnd but past textStart is padded with zeros.
    EXPECT_TRUE(analyzer.step(logits, {std::vector<float>(textStart + 1, 0.5f)}, 1));
}
