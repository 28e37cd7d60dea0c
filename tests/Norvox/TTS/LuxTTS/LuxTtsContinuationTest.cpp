/*
 * Checks the helpers that cut a long token sequence into spans, work out how many pauses a text
 * allows, find the pauses in audio and join stretches of samples. Pauses are seen from two sides:
 * token ids or character positions tell how many are allowed, while runs of speech windows tell
 * how many the audio holds. The tests share no state, but within the last one a buffer passes from
 * call to call, so the order of those calls matters.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsContinuation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace continuation = norvox::LuxTtsContinuation;

namespace {

// Id 100 + i names position i, so a boundary set can point at a position by its id, and comparing
// joined spans with the original reveals a lost, repeated or moved token.
std::vector<std::int64_t> iota(std::int64_t count) {
    std::vector<std::int64_t> ids(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        ids[static_cast<std::size_t>(i)] = 100 + i;
    return ids;
}

std::vector<std::size_t> lengths(const std::vector<std::vector<std::int64_t>>& spans) {
    std::vector<std::size_t> out;
    out.reserve(spans.size());
    for (const auto& span : spans)
        out.push_back(span.size());
    return out;
}

// `ms` milliseconds of a 440 Hz tone at 48 kHz, or of silence.
void append(std::vector<float>& samples, int ms, bool tone) {
    for (int i = 0; i < ms * 48; ++i) {
        // The phase follows the index in the whole buffer, so a tone appended after silence stays
        // on the same time axis.
        const auto n = static_cast<double>(samples.size());
        samples.push_back(tone ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * n / 48000.0)) : 0.0F);
    }
}

} // namespace

TEST(LuxTtsContinuation, SpanLimitsAndBalancedCuts) {
    // Halving the third argument halves the limit, 62 to 31.
    EXPECT_EQ(continuation::maxSpanTokens(300, 40, 1.0), 62);
    EXPECT_EQ(continuation::maxSpanTokens(300, 40, 0.5), 31);
    // These limits fit 255 minus the second argument, held between 1 and 102: 250 leaves 5, while
    // 255 and 400 leave nothing and still give 1, so a span can hold a token.
    EXPECT_EQ(continuation::maxSpanTokens(300, 250, 1.0), 5);
    EXPECT_EQ(continuation::maxSpanTokens(300, 255, 1.0), 1);
    EXPECT_EQ(continuation::maxSpanTokens(300, 400, 1.0), 1);
    EXPECT_EQ(continuation::maxSpanTokens(0, 40, 1.0), 102);
    // Zero and NaN do not scale the limit: 255 - 200 gives 55, and 255 - 40 is capped at 102.
    EXPECT_EQ(continuation::maxSpanTokens(300, 200, 0.0), 55);
    EXPECT_EQ(continuation::maxSpanTokens(300, 40, std::nan("")), 102);

    const auto ten = iota(10);
    // Ten ids under a limit of 4 need three spans; balancing gives 3, 4, 3 where greedy filling
    // would give 4, 4, 2.
    EXPECT_EQ(lengths(continuation::chunks(ten, 4, {})), (std::vector<std::size_t>{3, 4, 3}));
    // Boundaries after tokens 1 and 3: cuts 2 and 4 are both one from the target 3; the earlier wins.
    EXPECT_EQ(lengths(continuation::chunks(ten, 4, {101, 103})).front(), 2U);
    EXPECT_EQ(continuation::chunks(iota(4), 4, {}), (std::vector<std::vector<std::int64_t>>{iota(4)}));
    EXPECT_TRUE(continuation::chunks({}, 4, {}).empty());
    const auto many = iota(257);
    for (const std::int64_t limit : {1, 2, 7, 62, 102}) {
        const auto spans = continuation::chunks(many, limit, {103, 150, 151, 200});
        std::vector<std::int64_t> joined;
        for (const auto& span : spans) {
            EXPECT_GE(span.size(), 1U);
            EXPECT_LE(static_cast<std::int64_t>(span.size()), limit);
            joined.insert(joined.end(), span.begin(), span.end());
        }
        EXPECT_EQ(joined, many) << limit;
    }
}

TEST(LuxTtsContinuation, PausesTheTextAllows) {
    // Ids: a 1, "," 2, space 3, b 4, "." 5.
    const continuation::TokenSet pauses{2, 5}, boundaries{2, 3, 5};
    // The comma counts because "a" and "b" stand on either side of it; the full stop has only a
    // space after it, so it is no inner pause.
    EXPECT_EQ(continuation::expectedPauseCount(std::vector<std::int64_t>{1, 2, 3, 4, 5, 3}, pauses, boundaries), 1);
    EXPECT_EQ(continuation::expectedPauseCount(std::vector<std::int64_t>{3, 5, 3}, pauses, boundaries), 0);
    EXPECT_TRUE(continuation::endsWithPausePunctuation(std::vector<std::int64_t>{1, 2, 3, 3}, pauses, boundaries));
    EXPECT_FALSE(continuation::endsWithPausePunctuation(std::vector<std::int64_t>{1, 2, 1}, pauses, boundaries));
    EXPECT_FALSE(continuation::endsWithPausePunctuation(std::vector<std::int64_t>{3, 3}, pauses, boundaries));

    // Positions are fractions of the ten characters: the dots start at index 2 and the brackets
    // stand at 6 and 9. A run of dots counts once, at its start.
    EXPECT_EQ(continuation::textPausePositions("Hi... (ok)"), (std::vector<double>{0.2, 0.6, 0.9}));
    EXPECT_EQ(continuation::textPausePositions("a....").size(), 1U);
    EXPECT_TRUE(continuation::textPausePositions("\u201Ca, b. c\u201D").empty());
    EXPECT_TRUE(continuation::textPausePositions("").empty());

    // Spans of 3, 4 and 3 end at 0.3, 0.7 and 1.0, so each takes one position. Exactly 1.0 still
    // belongs to the last span, and spans totalling zero get no allowance.
    EXPECT_EQ(continuation::spanPauseAllowances(std::vector<std::int64_t>{3, 4, 3}, std::vector<double>{0.2, 0.6, 0.9}),
              (std::vector<std::int64_t>{1, 1, 1}));
    EXPECT_EQ(continuation::spanPauseAllowances(std::vector<std::int64_t>{3, 4, 3}, std::vector<double>{1.0}),
              (std::vector<std::int64_t>{0, 0, 1}));
    EXPECT_EQ(continuation::spanPauseAllowances(std::vector<std::int64_t>{0, 0}, std::vector<double>{0.5}),
              (std::vector<std::int64_t>{0, 0}));
    EXPECT_TRUE(continuation::spanPauseAllowances({}, std::vector<double>{0.5}).empty());
}

TEST(LuxTtsContinuation, SpeechRunsAndInnerPauses) {
    std::vector<float> audio;
    append(audio, 100, true);
    append(audio, 100, false);
    append(audio, 100, true);
    auto speech = continuation::speechRuns(audio, 48000);
    // A window is 10 ms, so 100 ms fill ten windows; runs are window indices with an exclusive
    // end.
    EXPECT_EQ(speech.windowSize, 480U);
    EXPECT_EQ(speech.runs, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 10}, {20, 30}}));
    EXPECT_EQ(continuation::innerPauseCount(speech, 48000), 1);

    // A gap of 70 ms is too short to count as a pause, unlike the 100 ms above.
    std::vector<float> shortGap;
    append(shortGap, 100, true);
    append(shortGap, 70, false);
    append(shortGap, 100, true);
    EXPECT_EQ(continuation::innerPauseCount(continuation::speechRuns(shortGap, 48000), 48000), 0);

    std::vector<float> burst;
    append(burst, 100, false);
    append(burst, 40, true);
    append(burst, 100, false);
    EXPECT_TRUE(continuation::speechRuns(burst, 48000).runs.empty());
    EXPECT_TRUE(continuation::speechRuns(std::vector<float>(4800, 0.0F), 48000).runs.empty());
    EXPECT_TRUE(continuation::speechRuns(audio, 0).runs.empty());
}

TEST(LuxTtsContinuation, PromptFitAndCrossfade) {
    std::vector<float> prompt(100, 1.0F);
    // The length is given in units of 256 samples, and each call reshapes the result of the one
    // before: padded with zeros to 2560, cut to 256, then emptied by a negative count.
    continuation::fitPromptLength(prompt, 10);
    EXPECT_EQ(prompt.size(), 2560U);
    EXPECT_EQ(prompt[99], 1.0F);
    EXPECT_EQ(prompt[100], 0.0F);
    continuation::fitPromptLength(prompt, 1);
    EXPECT_EQ(prompt.size(), 256U);
    continuation::fitPromptLength(prompt, -3);
    EXPECT_TRUE(prompt.empty());

    const std::vector<float> ones(4, 1.0F);
    std::vector<float> out(4, 0.0F);
    // The overlap covers both buffers, so nothing is added to the length; the new samples' weights
    // run 0, 1/3, 2/3, 1.
    continuation::appendWithCrossfade(ones, out, 4);
    ASSERT_EQ(out.size(), 4U);
    EXPECT_FLOAT_EQ(out[1], 1.0F / 3.0F);
    EXPECT_FLOAT_EQ(out[2], 2.0F / 3.0F);
    EXPECT_EQ(out[3], 1.0F);
    out.assign(4, 0.0F);
    // A single overlapping sample has no ramp and is mixed half and half; the length is 4 + 4 - 1
    // = 7.
    continuation::appendWithCrossfade(ones, out, 1);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0.5F, 1, 1, 1}));
    out.clear();
    continuation::appendWithCrossfade(ones, out, 4);
    EXPECT_EQ(out, ones);
    continuation::appendWithCrossfade({}, out, 4);
    EXPECT_EQ(out, ones);
    continuation::appendWithCrossfade(ones, out, 0);
    EXPECT_EQ(out.size(), 8U);
}
