#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// The arithmetic of long LuxTTS texts, spoken as a chain of spans each prompted by the audio
// of the one before: span limits, balanced cuts at boundaries, the pauses a span's text allows
// and those its audio holds, the next prompt's length and the crossfaded join. Pure functions.
namespace norvox::LuxTtsContinuation {

using TokenSet = std::unordered_set<std::int64_t>;

// The stretches of speech in some audio: frame ranges [first, second), ascending and disjoint,
// found with frames of `windowSize` samples.
struct SpeechRuns {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t windowSize = 1;
};

// The most tokens a span may hold at the prompt's pace and `speed`, at least 1.
std::int64_t maxSpanTokens(std::int64_t promptFrames, std::int64_t promptTokenCount, double speed);
// `tokenIds` cut into spans of 1 ... maxTokens tokens (maxTokens >= 1), balanced, preferring
// cuts just after a boundary token.
std::vector<std::vector<std::int64_t>> chunks(std::span<const std::int64_t> tokenIds, std::int64_t maxTokens,
                                              const TokenSet& boundaryTokenIds);
// Pause tokens left once the trailing boundary tokens are dropped.
std::int64_t expectedPauseCount(std::span<const std::int64_t> tokenIds, const TokenSet& pauseTokenIds,
                                const TokenSet& boundaryTokenIds);
// Where the text shows a pause the tokens do not (ellipses, quotes, brackets), as fractions of
// its length in characters, ascending.
std::vector<double> textPausePositions(std::string_view text);
// How many of `positions` fall in each span.
std::vector<std::int64_t> spanPauseAllowances(std::span<const std::int64_t> spanLengths,
                                              std::span<const double> positions);
// Pads with zeros or cuts `samples` to max(frames, 0) x 256 samples.
void fitPromptLength(std::vector<float>& samples, std::int64_t frames);
// Whether the last token that is not a space (a boundary but no pause) is a pause token.
bool endsWithPausePunctuation(std::span<const std::int64_t> tokenIds, const TokenSet& pauseTokenIds,
                              const TokenSet& boundaryTokenIds);
// The stretches louder than 45 dB below the peak in 10 ms frames, at least 50 ms long.
SpeechRuns speechRuns(std::span<const float> samples, int sampleRate);
// Gaps of at least 80 ms between consecutive runs.
std::int64_t innerPauseCount(const SpeechRuns& speech, int sampleRate);
// Appends `samples` to `output`, blending the overlap of up to `crossfadeSamples` linearly.
void appendWithCrossfade(std::span<const float> samples, std::vector<float>& output, std::int64_t crossfadeSamples);

} // namespace norvox::LuxTtsContinuation
