/*
 * Does the planning and audio arithmetic for speaking a long text span by span. maxSpanTokens
 * gives the limit that chunks cuts to; the pause functions estimate how many silences a span's
 * tokens and text account for, and speechRuns with innerPauseCount measures those in the audio.
 * fitPromptLength and appendWithCrossfade shape the samples passed on and joined. No state is kept
 * between calls, so the caller carries the results from one step to the next.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsContinuation.hpp"

#include "Norvox/TTS/LuxTTS/LuxTtsConstants.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <cmath>

namespace norvox::LuxTtsContinuation {
namespace {

// The power ratio of pauseFloorDb: 10^(-45 / 10).
constexpr double silenceRatio = 3.1622778e-5;
// Louder stretches shorter than this are not kept as speech, so a brief click does not split the
// silence around it.
constexpr double shortestRunSeconds = 0.05;

// Rounds a duration up to whole frames, at least one. At 24000 Hz with 240-sample frames, 0.05 s
// is 1200 / 240 = 5 frames and 0.08 s is 8.
std::int64_t minimumFrames(int sampleRate, double seconds, std::size_t window) {
    return std::max<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(sampleRate * seconds / static_cast<double>(window))), 1);
}

} // namespace

std::int64_t maxSpanTokens(std::int64_t promptFrames, std::int64_t promptTokenCount, double speed) {
    // Prompt and text share the encoder's capacity, with one slot kept for the pad. A prompt of 60
    // tokens leaves 195, which the span limit lowers to 102.
    std::int64_t limit = std::min<std::int64_t>(LuxTtsConstants::maxTokens - 1 - promptTokenCount,
                                                LuxTtsConstants::continuationSpanTokens);
    if (promptFrames >= 1 && promptTokenCount >= 1 && speed > 0) {
        const double framesPerToken = static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount);
        // The prompt's own pace predicts the audio length: 300 frames for 60 tokens is 5 per
        // token, so 468 frames hold 93 tokens at speed 1. A higher speed needs fewer frames per
        // token and allows more.
        const double paced = std::floor(speed * LuxTtsConstants::continuationSpanFrameBudget / framesPerToken);
        // Compared as doubles, so the cast happens just for values below the limit and cannot
        // overflow.
        if (paced < static_cast<double>(limit)) limit = static_cast<std::int64_t>(paced);
    }
    // A prompt that fills the encoder makes the limit zero or negative; callers still get 1.
    return limit < 2 ? 1 : limit;
}

std::vector<std::vector<std::int64_t>> chunks(std::span<const std::int64_t> tokenIds, std::int64_t maxTokens,
                                              const TokenSet& boundaryTokenIds) {
    const auto n = static_cast<std::int64_t>(tokenIds.size());
    const auto m = std::max<std::int64_t>(maxTokens, 1);
    const auto span = [&](std::int64_t from, std::int64_t to) {
        return std::vector<std::int64_t>(tokenIds.begin() + from, tokenIds.begin() + to);
    };
    if (n == 0) return {};
    if (n <= m) return {span(0, n)};
    // The fewest spans that can hold all tokens, rounded up: 10 tokens at 4 per span need 3.
    const auto spans = (n + m - 1) / m;
    const auto radius = std::max<std::int64_t>(m, 4) / 4;
    std::vector<std::vector<std::int64_t>> out;
    std::int64_t begin = 0;
    for (std::int64_t i = 0; i + 1 < spans; ++i) {
        const auto remaining = spans - i;
        // Recomputed from what is left, so an early or late cut is evened out over the later
        // spans. With 10 tokens and 3 spans the first target is round(10 / 3) = 3.
        const auto target = begin + static_cast<std::int64_t>(
                                        std::round(static_cast<double>(n - begin) / static_cast<double>(remaining)));
        const auto following = remaining - 1;
        // The bounds keep the rest solvable: cutting before lo would leave more than the following
        // spans can hold, cutting after hi would leave one of them empty or overfill this one. For
        // 10 tokens at 4 per span, the first cut lies in 2 to 4.
        const auto lo = std::max(n - m * following, begin + 1);
        const auto hi = std::min(n - following, begin + m);
        std::int64_t cut = std::min(hi, std::max(target, lo));
        std::int64_t best = -1;
        for (auto c = std::max(lo, target - radius); c <= std::min(hi, target + radius); ++c) {
            // A cut at c ends the span with token c - 1, so the boundary token stays with the text
            // before it.
            if (!boundaryTokenIds.contains(tokenIds[static_cast<std::size_t>(c - 1)])) continue;
            // The strict comparison keeps the earlier cut when two are equally far from the
            // target.
            if (best < 0 || std::abs(c - target) < std::abs(best - target)) best = c;
        }
        if (best >= 0) cut = best;
        out.push_back(span(begin, cut));
        begin = cut;
    }
    out.push_back(span(begin, n));
    return out;
}

std::int64_t expectedPauseCount(std::span<const std::int64_t> tokenIds, const TokenSet& pauseTokenIds,
                                const TokenSet& boundaryTokenIds) {
    // A pause mark at the very end makes no gap between stretches of speech, so it is trimmed
    // before counting. If comma and full stop are in both sets, a text with one comma inside and a
    // final full stop expects 1.
    auto end = tokenIds.size();
    while (end > 0 && boundaryTokenIds.contains(tokenIds[end - 1]))
        --end;
    return std::count_if(tokenIds.begin(), tokenIds.begin() + static_cast<std::ptrdiff_t>(end),
                         [&](std::int64_t id) { return pauseTokenIds.contains(id); });
}

std::vector<double> textPausePositions(std::string_view text) {
    const auto characters = platform::unicode::graphemeClusters(text);
    const auto n = characters.size();
    std::vector<double> positions;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = characters[i];
        // Three dots count as one pause at the first dot. The skip of 2 plus the loop's own step
        // moves past them, so they are not read again.
        if (i + 2 < n && c == "." && characters[i + 1] == "." && characters[i + 2] == ".") {
            positions.push_back(static_cast<double>(i) / static_cast<double>(n));
            i += 2;
            continue;
        }
        if (c == "\u2026" || c == "\"" || c == "(" || c == ")" || c == "[" || c == "]" || c == "\u00AB" ||
            c == "\u00BB") {
            positions.push_back(static_cast<double>(i) / static_cast<double>(n));
        }
    }
    return positions;
}

std::vector<std::int64_t> spanPauseAllowances(std::span<const std::int64_t> spanLengths,
                                              std::span<const double> positions) {
    std::vector<std::int64_t> counts(spanLengths.size(), 0);
    if (spanLengths.empty()) return counts;
    std::int64_t total = 0;
    for (const auto length : spanLengths)
        total += length;
    if (total <= 0) return counts;
    for (const auto position : positions) {
        // Maps a fraction of the text to a token offset, assuming that characters spread evenly
        // over the tokens. With spans of 10 and 20 tokens, 0.5 becomes offset 15 and falls in the
        // second.
        const double scaled = position * static_cast<double>(total);
        // Positions are fractions in [0, 1]; anything else is clamped before the truncation.
        const auto t = std::isfinite(scaled)
                           ? static_cast<std::int64_t>(std::clamp(scaled, 0.0, static_cast<double>(total)))
                           : total;
        // The last span is the default because position 1.0 gives an offset equal to the total,
        // which no running end exceeds.
        std::size_t index = spanLengths.size() - 1;
        std::int64_t end = 0;
        for (std::size_t s = 0; s < spanLengths.size(); ++s) {
            end += spanLengths[s];
            if (end > t) {
                index = s;
                break;
            }
        }
        ++counts[index];
    }
    return counts;
}

void fitPromptLength(std::vector<float>& samples, std::int64_t frames) {
    // Resizing works at the tail, so the beginning of the samples is kept. Negative counts become
    // 0 before the unsigned cast, which would otherwise turn them into a huge size.
    samples.resize(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)) * LuxTtsConstants::hopLength, 0.0F);
}

bool endsWithPausePunctuation(std::span<const std::int64_t> tokenIds, const TokenSet& pauseTokenIds,
                              const TokenSet& boundaryTokenIds) {
    for (auto it = tokenIds.rbegin(); it != tokenIds.rend(); ++it) {
        // Pause tokens may also be boundaries, so both sets are consulted; being a boundary alone
        // is not enough to skip. Empty input and input of nothing but spaces give false.
        const bool skippable = boundaryTokenIds.contains(*it) && !pauseTokenIds.contains(*it);
        if (!skippable) return pauseTokenIds.contains(*it);
    }
    return false;
}

SpeechRuns speechRuns(std::span<const float> samples, int sampleRate) {
    if (sampleRate <= 0 || samples.empty()) return {};
    const std::size_t window = sampleRate >= 100 ? static_cast<std::size_t>(sampleRate / 100) : 1;
    SpeechRuns speech{{}, window};
    float peak = 0.0F;
    for (const auto sample : samples)
        peak = std::max(peak, std::abs(sample));
    // Silent audio has no peak to measure against and audio shorter than one frame has nothing to
    // measure; both return no runs but keep the frame size.
    if (samples.size() < window || peak == 0.0F) return speech;
    // Compares mean squares, so no root or logarithm is needed per frame: a peak of 0.5 gives 0.25
    // x 3.16e-5, about 7.9e-6.
    const double threshold = static_cast<double>(peak) * peak * silenceRatio;
    const auto shortest = static_cast<std::size_t>(minimumFrames(sampleRate, shortestRunSeconds, window));
    // Samples after the last whole frame are left out of the analysis.
    const auto frames = samples.size() / window;
    bool inRun = false;
    std::size_t runStart = 0;
    const auto close = [&](std::size_t end) {
        if (inRun && end - runStart >= shortest) speech.runs.emplace_back(runStart, end);
        inRun = false;
    };
    for (std::size_t k = 0; k < frames; ++k) {
        double sum = 0.0;
        for (std::size_t i = k * window; i < (k + 1) * window; ++i)
            sum += static_cast<double>(samples[i]) * samples[i];
        const bool loud = sum / static_cast<double>(window) > threshold;
        if (loud && !inRun) {
            inRun = true;
            runStart = k;
        }
        if (!loud && inRun) close(k);
    }
    // Speech that lasts to the end has no quiet frame to close it.
    close(frames);
    return speech;
}

std::int64_t innerPauseCount(const SpeechRuns& speech, int sampleRate) {
    if (speech.runs.size() < 2) return 0;
    // The run limits are in frames, so sampleRate must be the one speechRuns was given. At 24000
    // Hz, runs 0 to 20 and 28 to 40 are 8 frames apart and count as one pause.
    const auto shortest =
        static_cast<std::size_t>(minimumFrames(sampleRate, LuxTtsConstants::pauseMinimumSeconds, speech.windowSize));
    std::int64_t count = 0;
    for (std::size_t i = 1; i < speech.runs.size(); ++i) {
        if (speech.runs[i].first - speech.runs[i - 1].second >= shortest) ++count;
    }
    return count;
}

// The result grows by the new samples less the overlap. `samples` must not view `output`, whose
// storage can move while it grows.
void appendWithCrossfade(std::span<const float> samples, std::vector<float>& output, std::int64_t crossfadeSamples) {
    if (output.empty()) {
        output.assign(samples.begin(), samples.end());
        return;
    }
    if (samples.empty()) return;
    // The blend cannot be longer than either side; a zero or negative crossfade falls through to a
    // plain append.
    const auto overlap = std::min(
        {static_cast<std::int64_t>(samples.size()), static_cast<std::int64_t>(output.size()), crossfadeSamples});
    if (overlap < 1) {
        output.insert(output.end(), samples.begin(), samples.end());
        return;
    }
    const auto base = output.size() - static_cast<std::size_t>(overlap);
    // With one sample the ramp below would divide by zero, so the two are averaged.
    if (overlap == 1) {
        output.back() = (output.back() + samples.front()) / 2.0F;
    } else {
        for (std::int64_t i = 0; i < overlap; ++i) {
            // The weight runs from 0 to 1 inclusive: an overlap of 5 uses 0, 0.25, 0.5, 0.75 and
            // 1, starting on the old sample and ending on the new.
            const float w = static_cast<float>(i) / static_cast<float>(overlap - 1);
            auto& old = output[base + static_cast<std::size_t>(i)];
            old = (1.0F - w) * old + w * samples[static_cast<std::size_t>(i)];
        }
    }
    output.insert(output.end(), samples.begin() + overlap, samples.end());
}

} // namespace norvox::LuxTtsContinuation
