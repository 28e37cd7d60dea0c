/*
 * Fixes the numbers the recognizer is configured with and the arithmetic built on them. The
 * constants tests cover turning samples into frames, the minimum input length and picking
 * punctuation tokens from a vocabulary. The config tests cover the defaults and how out-of-range
 * parameters are pulled into range, so that reading them back gives the corrected value.
 */
#include "Norvox/ASR/TDT/ASRConfig.hpp"
#include "Norvox/ASR/TDT/ASRConstants.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

TEST(ASRConstantsTest, FrameAndLengthArithmetic) {
    // A started frame counts as a whole one: 1281 samples make 2 frames, and 240000 / 1280 = 187.5
    // makes 188.
    const std::pair<std::int64_t, std::int64_t> frames[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
    for (const auto& [samples, expected] : frames) {
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), expected) << samples;
    }
    // The minimum is 0.3 s of audio; at a rate of 1 that is 0.3 samples, which comes out as 0.
    const std::pair<std::int64_t, std::int64_t> minimums[] = {{16000, 4800}, {8000, 2400}, {1, 0}};
    for (const auto& [rate, expected] : minimums) {
        EXPECT_EQ(ASRConstants::minimumRequiredSamples(rate), expected) << rate;
    }
    EXPECT_EQ(ASRConstants::sentencePieceWordBoundary, "\xE2\x96\x81");
    EXPECT_EQ(ASRConstants::sentenceFinalPunctuation().size(), 6u);
}

TEST(ASRConstantsTest, PunctuationIdsTakeOneLeadingMarkerOrSpace) {
    EXPECT_TRUE(ASRConstants::punctuationTokenIds({}).empty());
    // After one leading marker or space is taken off, exactly one sentence-final mark must be
    // left. So 5 fails with a marker still in front, 7 because its marker trails, and 11 because
    // nothing is left. Two ids may hold the same piece, and both are kept.
    const TokenVocabulary vocabulary{
        {1, "."},             // bare full stop
        {2, "\u2581."},       // marker, full stop
        {3, " ?"},            // space, question mark
        {4, ".."},            // two full stops
        {5, "\u2581\u2581."}, // two markers
        {6, ","},             // comma
        {7, ".\u2581"},       // full stop, then marker
        {8, "\u2581\u3002"},  // marker, ideographic full stop
        {9, "\uFF01"},        // fullwidth exclamation mark
        {10, "."},            // a second id for the bare full stop
        {11, "\u2581"},       // marker alone
    };
    EXPECT_EQ(ASRConstants::punctuationTokenIds(vocabulary), (TokenIdSet{1, 2, 3, 8, 9, 10}));
}

TEST(ASRConfigTest, DefaultsAndNormalisation) {
    const auto& config = ASRConfig::defaultValue();
    EXPECT_EQ(config.sampleRate(), 16000);
    EXPECT_EQ(config.encoderHiddenSize(), 1024);
    EXPECT_EQ(config.parallelChunkConcurrency(), 4);
    EXPECT_TRUE(config.streamingEnabled());
    // 480000 samples are 30 s at 16 kHz.
    EXPECT_EQ(config.streamingThreshold(), 480000);
    // Unset is a state of its own: the effective setting is then true, but it can still be told
    // apart from a forced true.
    EXPECT_FALSE(config.melChunkContextOverride().has_value());
    EXPECT_TRUE(config.melChunkContext());
    EXPECT_FALSE(config.dualDecodeArbitration());
    EXPECT_TRUE(config.seamGapRepair());
    EXPECT_EQ(config.seamGapRepairMinGapSeconds(), 1.5);
    EXPECT_EQ(config.tdtConfig(), TdtConfig::defaultValue());
    EXPECT_EQ(config.tdtConfig().durationBins, (std::vector<int>{0, 1, 2, 3, 4}));

    const std::pair<int, int> pools[] = {{0, 1}, {-3, 1}, {1, 1}, {8, 8}};
    for (const auto& [given, held] : pools) {
        EXPECT_EQ(ASRConfig({.parallelChunkConcurrency = given}).parallelChunkConcurrency(), held) << given;
    }
    // NaN compares false with every number and would slip through a plain less-than test; here it
    // has to end at the 0.5 floor.
    const std::pair<double, double> gaps[] = {{0.2, 0.5}, {0.5, 0.5}, {2.0, 2.0}, {std::nan(""), 0.5}};
    for (const auto& [given, held] : gaps) {
        EXPECT_EQ(ASRConfig({.seamGapRepairMinGapSeconds = given}).seamGapRepairMinGapSeconds(), held) << given;
    }
    // A forced false must count as a choice and not be read as unset, and it must survive a
    // rebuild from parameters().
    for (const bool forced : {false, true}) {
        const ASRConfig forcedConfig({.melChunkContext = forced});
        EXPECT_EQ(forcedConfig.melChunkContext(), forced);
        EXPECT_EQ(ASRConfig(forcedConfig.parameters()), forcedConfig);
    }
}

TEST(TdtConfigTest, Defaults) {
    const auto& config = TdtConfig::defaultValue();
    EXPECT_TRUE(config.includeTokenDuration);
    EXPECT_EQ(config.maxSymbolsPerStep, 10);
    EXPECT_EQ(config.blankId, 8192);
    EXPECT_EQ(config.boundarySearchFrames, 20);
    EXPECT_EQ(config.maxTokensPerChunk, 150);
    EXPECT_EQ(config.consecutiveBlankLimit, 5);
}

} // namespace
} // namespace norvox
