/*
 * Gives decoded pieces start and end times by combining two sources: where the summed frame
 * weights fire, and where the audio is loud. The fires supply a rough position per token, and a
 * smoothed energy envelope supplies the loud run nearest to it. Tokens are placed from left to
 * right, since the search for one begins where the segment before it ended. Pieces that continue a
 * word are merged last, once their times are known.
 */
#include "Norvox/ASR/Offline/ParaformerConfig.hpp"
#include "Norvox/ASR/Offline/ParaformerManager.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace norvox {
namespace {

constexpr double fireSeconds = 0.02;     // one repeated weight
constexpr double envelopeSeconds = 0.01; // one envelope frame
constexpr double minimumLength = 0.1;    // of a segment laid after the previous one (s)
constexpr std::size_t minimumRun = 3;    // loud envelope frames a segment needs

const std::string wordMark = "\xE2\x96\x81"; // U+2581
const std::string continuation = "@@";

struct RawSegment {
    std::string text;
    double start;
    double end;
};

// The weights repeated three times and a tail weight, fired at 0.9999; rescaled once to give
// one fire more than there are tokens when they do not.
std::vector<int> fireIndices(const std::vector<float>& alphas, std::size_t tokens) {
    std::vector<float> repeated;
    repeated.reserve(alphas.size() * 3 + 1);
    // Three copies per weight make one index worth 20 ms and one encoder frame 60 ms: frame 10
    // covers indices 30 to 32, or 0.60 to 0.64 s.
    for (const auto alpha : alphas)
        repeated.insert(repeated.end(), 3, alpha);
    repeated.push_back(ParaformerConfig::cifTailThreshold);
    auto fires = ParaformerManager::cifWoHiddenFireIndices(repeated, 0.9999f);
    const auto target = static_cast<float>(tokens + 1);
    // Tripling the weights triples their total too, so the first pass often fires too many times.
    // For 4 tokens with weights totalling 4.0, the sum is 12.45 and the target 5, which gives a
    // scale of about 0.4.
    if (fires.size() != tokens + 1) {
        float sum = 0;
        for (const auto weight : repeated)
            sum += weight;
        const float scale = target / std::max(sum, 0.000001f);
        for (auto& weight : repeated)
            weight *= scale;
        // The scaled weights add up to about the target, so the last fire is due at the very end;
        // a threshold just under 1.0 lets it happen despite rounding. The count is not checked
        // again, so callers must accept a different one.
        fires = ParaformerManager::cifWoHiddenFireIndices(repeated, 0.9999f);
    }
    return fires;
}

// The run of at least three frames above `threshold` within [first, last] whose middle lies
// nearest to `centreFrame`, as (first, last).
std::optional<std::pair<std::size_t, std::size_t>> nearestRun(const std::vector<float>& envelope, std::size_t first,
                                                              std::size_t last, float threshold,
                                                              std::int64_t centreFrame) {
    // The caller must keep `last` inside the envelope, as frames are read without a bounds check.
    std::optional<std::pair<std::size_t, std::size_t>> best;
    std::int64_t bestDistance = 0;
    const auto consider = [&](std::size_t runStart, std::size_t runEnd) {
        if (runEnd - runStart + 1 < minimumRun) return;
        // Both sides are doubled to stay in whole numbers: for the run 10 to 13 and centre 12 the
        // distance is |23 - 24| = 1, meaning half a frame. On a tie the earlier run stays, because
        // the comparison below is strict.
        const auto distance = std::abs(static_cast<std::int64_t>(runStart + runEnd) - 2 * centreFrame);
        if (!best || distance < bestDistance) {
            best = std::pair(runStart, runEnd);
            bestDistance = distance;
        }
    };
    std::optional<std::size_t> open;
    for (auto frame = first; frame <= last; ++frame) {
        if (envelope[frame] > threshold) {
            if (!open) open = frame;
        } else if (open) {
            consider(*open, frame - 1);
            open.reset();
        }
    }
    // A run still loud at the end of the window has met no quiet frame to close it, so it is
    // closed here and cut at `last`.
    if (open) consider(*open, last);
    return best;
}

std::string withoutLeadingMark(std::string text) {
    if (text.starts_with(wordMark)) text.erase(0, wordMark.size());
    return text;
}

// Pieces ending in "@@" joined with the pieces after them into one word.
std::vector<TimestampedSegment> joined(const std::vector<RawSegment>& raw) {
    std::vector<TimestampedSegment> segments;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto text = raw[i].text;
        const auto start = raw[i].start;
        auto end = raw[i].end;
        // The test looks at the text as joined so far, so chains work: "ab@@", "cd@@", "e" become
        // "abcde", with the start of the first piece and the end of the last. A trailing "@@" with
        // no successor is just removed.
        while (text.ends_with(continuation)) {
            text.erase(text.size() - continuation.size());
            if (++i >= raw.size()) break;
            text += withoutLeadingMark(raw[i].text);
            end = raw[i].end;
        }
        text = withoutLeadingMark(std::move(text));
        // Pieces that consisted of nothing but a mark are empty by now and yield no segment.
        if (!text.empty()) segments.push_back({std::max(start, 0.0), end, std::move(text)});
    }
    return segments;
}

} // namespace

std::vector<int> ParaformerManager::cifWoHiddenFireIndices(std::span<const float> alphas, float threshold) {
    std::vector<int> fires;
    float sum = 0;
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        sum += alphas[i];
        // An index fires at most once, and what is left over carries on: 0.6, 0.6, 0.9 sums to
        // 0.6, 1.2 (fire, 0.2 left), 1.1 (fire), giving indices 1 and 2.
        if (sum >= threshold) {
            fires.push_back(static_cast<int>(i));
            sum -= 1.0f;
        }
    }
    return fires;
}

std::vector<float> ParaformerManager::energyEnvelope(std::span<const float> audio, double sampleRate, double hopSec) {
    const double samples = sampleRate * hopSec;
    // A step that is below one sample, infinite or NaN becomes 1, so the loop below always
    // advances; the cap keeps the cast in range. At 16000 Hz and 0.01 s the hop is 160.
    const auto hop = std::isfinite(samples) && samples >= 1 ? static_cast<std::size_t>(std::min(samples, 1e12)) : 1;
    std::vector<float> envelope;
    if (hop >= audio.size()) return envelope;
    // Samples after the last full hop are ignored: 400 samples at a hop of 160 give two values.
    for (std::size_t start = 0; start + hop <= audio.size(); start += hop) {
        float squares = 0;
        for (std::size_t i = start; i < start + hop; ++i)
            squares += audio[i] * audio[i];
        envelope.push_back(std::sqrt(squares / static_cast<float>(hop)));
    }
    return envelope;
}

std::vector<float> ParaformerManager::smooth(const std::vector<float>& values, int window) {
    if (window < 2 || static_cast<std::size_t>(window) >= values.size()) return values;
    // The span is symmetric, so an even window widens by one: both 4 and 5 average five values.
    // Near the ends fewer neighbours exist and the divisor shrinks with them.
    const auto half = static_cast<std::size_t>(window / 2);
    std::vector<float> smoothed(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto first = i >= half ? i - half : 0;
        const auto last = std::min(i + half, values.size() - 1);
        float sum = 0;
        for (auto k = first; k <= last; ++k)
            sum += values[k];
        smoothed[i] = sum / static_cast<float>(last - first + 1);
    }
    return smoothed;
}

float ParaformerManager::percentile(std::vector<float> values, float q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const float position = q * static_cast<float>(values.size() - 1);
    const auto last = static_cast<std::int64_t>(values.size() - 1);
    // Truncated toward zero and kept inside the array; a NaN fraction reads the first value.
    const auto index =
        std::isfinite(position) ? static_cast<std::int64_t>(std::clamp(position, 0.0f, static_cast<float>(last))) : 0;
    return values[static_cast<std::size_t>(index)];
}

std::vector<TimestampedSegment> ParaformerManager::decodeWithTimestamps(const platform::coreml::MLMultiArray& logits,
                                                                        int tokenCount,
                                                                        const std::vector<float>& alphas,
                                                                        std::span<const float> audio) const {
    std::vector<std::string> tokens;
    for (auto& piece : tokenPieces(logits, tokenCount)) {
        // Empty pieces are dropped before timing because the token count sets how many fires are
        // aimed for.
        if (!piece.empty()) tokens.push_back(std::move(piece));
    }
    return timestamps(tokens, alphas, audio);
}

std::vector<TimestampedSegment> ParaformerManager::timestamps(const std::vector<std::string>& tokens,
                                                              const std::vector<float>& alphas,
                                                              std::span<const float> audio) {
    if (tokens.empty()) return {};
    const auto fires = fireIndices(alphas, tokens.size());
    // A token lasts from its own fire to the next, so a single fire bounds nothing.
    if (fires.size() < 2) return {};
    std::vector<double> fireTimes(fires.size());
    std::transform(fires.begin(), fires.end(), fireTimes.begin(), [](int fire) { return fire * fireSeconds; });

    const auto envelope = smooth(energyEnvelope(audio, ParaformerConfig::sampleRate, envelopeSeconds), 3);
    // The level of the quietest tenth serves as the noise floor: at 0.002, frames above 0.005
    // count as loud. The lower limit keeps digital silence from giving a threshold of zero.
    const float threshold = envelope.empty() ? 0.0001f : std::max(2.5f * percentile(envelope, 0.1f), 0.0001f);
    const auto count = std::min(fireTimes.size() - 1, tokens.size());
    std::vector<float> gaps;
    for (std::size_t k = 1; k < count; ++k)
        gaps.push_back(static_cast<float>(fireTimes[k] - fireTimes[k - 1]));
    // Twice the median gap between token fires, used below for the last token; the gap to the
    // closing fire is left out.
    const double typical = gaps.empty() ? 0.6 : 2.0 * percentile(gaps, 0.5f);
    const double duration = static_cast<double>(audio.size()) / ParaformerConfig::sampleRate;

    std::vector<RawSegment> raw;
    double previousEnd = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const double fire = fireTimes[j];
        const double remaining = duration - fire;
        // The last token has no following token fire, so it gets the larger of `typical` and 0.4
        // s, cut to the audio that remains.
        const double nominal = j + 1 < count   ? fireTimes[j + 1] - fire
                               : typical > 0.4 ? std::min(typical, remaining)
                                               : std::min(remaining, 0.4);
        // The window reaches past the next fire to allow for late speech: a fire at 1.00 s with a
        // nominal 0.20 s is searched up to 1.45 s.
        const double searchEnd = std::min(fire + 1.5 * nominal + 0.15, duration);
        std::optional<std::pair<std::size_t, std::size_t>> run;
        if (!envelope.empty() && previousEnd < searchEnd) {
            const auto first = static_cast<std::size_t>(std::max(0.0, std::trunc(previousEnd / envelopeSeconds)));
            const auto last =
                std::min(std::max(static_cast<std::size_t>(std::trunc(searchEnd / envelopeSeconds)), first),
                         envelope.size() - 1);
            // The previous segment may end in the samples after the last full hop, which have no
            // envelope frame; `last` would then lie before `first`.
            if (first < envelope.size()) {
                run = nearestRun(envelope, first, last, threshold,
                                 static_cast<std::int64_t>(std::trunc(fire / envelopeSeconds)));
            }
        }
        RawSegment segment{tokens[j], previousEnd, 0};
        if (run) {
            segment.start = static_cast<double>(run->first) * envelopeSeconds;
            segment.end = static_cast<double>(run->second) * envelopeSeconds;
        } else {
            // Without a loud run the segment follows the previous one directly: after 1.20 s, a
            // nominal 0.05 s is raised to 0.1 s and ends at 1.30 s, or at the end of the audio if
            // that comes first.
            segment.end = std::min(previousEnd + std::max(nominal, minimumLength), duration);
        }
        previousEnd = segment.end;
        raw.push_back(std::move(segment));
    }
    return joined(raw);
}

} // namespace norvox
