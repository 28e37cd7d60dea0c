/*
 * Turns one speech probability per chunk into speech segments in seconds. A single pass with two
 * thresholds finds raw sample ranges: speech opens at the onset threshold, closes once silence
 * below the release threshold has lasted long enough, and is split when it grows past the maximum
 * length. The ranges are then widened by padding, clamped to the signal and converted to seconds.
 * The overloads that take audio run the model first and then the same segmentation.
 */
#include "Norvox/VAD/VadManager.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

// The split point of over-long speech among the candidate silences: the longest of those
// whose lowest probability reaches the split threshold, else the longest of all or the latest
// one. The earliest wins among equal durations. None without candidates.
std::optional<CandidateSilence> chooseSplit(const std::vector<CandidateSilence>& candidates,
                                            const VadSegmentationConfig& config) {
    const auto longest = [&](bool quietOnly) {
        std::optional<CandidateSilence> best;
        for (const auto& candidate : candidates) {
            const bool eligible = !quietOnly || candidate.minProbability <= config.silenceThresholdForSplit();
            if (eligible && (!best || candidate.duration > best->duration)) best = candidate;
        }
        return best;
    };
    // back() below needs at least one candidate.
    if (candidates.empty()) return std::nullopt;
    // A quiet pause beats a longer but louder one: with a split threshold of 0.2, 4096 samples
    // with a minimum of 0.1 win over 8192 samples with a minimum of 0.4.
    if (auto quiet = longest(true)) return quiet;
    return config.useMaxPossibleSilenceAtMaxSpeech() ? longest(false) : candidates.back();
}

// The working state of one pass of range detection.
struct RangeDetection {
    RangeDetection(const VadSegmentationConfig& config, std::int64_t length)
        : config(config), length(length), minSpeech(config.minSpeechSamples()), minSilence(config.minSilenceSamples()) {
    }

    // Held by reference, so the configuration must outlive the pass.
    const VadSegmentationConfig& config;
    const std::int64_t length; // samples of the signal
    const std::int64_t minSpeech;
    const std::int64_t minSilence;

    // True while a range is open; speechStart has a meaning only then.
    bool triggered = false;
    std::int64_t speechStart = 0;
    // Where the current silence began, which becomes the end of the range if the silence lasts. A
    // probability between release and onset leaves it set.
    std::optional<std::int64_t> tempEnd;
    std::optional<float> lowestProbability;
    // Pauses inside the open range that ended in renewed speech, in time order, so the last one is
    // the latest.
    std::vector<CandidateSilence> candidates;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;

    void clearSilence() {
        tempEnd.reset();
        lowestProbability.reset();
    }
    // Keeps [speechStart, end) when it is long enough.
    void appendRange(std::int64_t end) {
        // The length test uses the end before it is cut to the signal; the first test rejects an
        // empty range even when minSpeech is 0.
        if (speechStart < end && end - speechStart >= minSpeech)
            ranges.emplace_back(speechStart, std::min(end, length));
    }
    // Needs tempEnd to be set. The range ends where the silence began, not at the later chunk that
    // confirmed it.
    void close() {
        appendRange(*tempEnd);
        triggered = false;
        clearSilence();
        candidates.clear();
    }
    // Over-long speech at chunk position s with probability p, release threshold `release`.
    void split(std::int64_t s, float p, float release) {
        const auto chosen = chooseSplit(candidates, config);
        appendRange(chosen ? chosen->start : s);
        candidates.clear();
        // Without a pause to cut at, or with one reaching up to s, no speech is left to carry on,
        // so the pass waits for a new onset.
        if (!chosen || chosen->end() >= s) {
            triggered = false;
            clearSilence();
            return;
        }
        // The part after the chosen pause stays open as the next range.
        speechStart = chosen->end();
        if (p >= release) {
            clearSilence();
            return;
        }
        // Chunk s is itself quiet, so a silence is timed from s for the new range.
        tempEnd = s;
        lowestProbability = p;
        if (minSilence == 0) close();
    }
    void silence(std::int64_t s, float p, float release) {
        if (!(p < release)) return; // at or above release, or not a number
        if (!tempEnd) tempEnd = s;
        lowestProbability = lowestProbability ? std::min(*lowestProbability, p) : p;
        // The first quiet chunk counts as 0 elapsed. With minSilence 12000 and quiet chunks at
        // 40960, 45056, 49152 and 53248, the differences are 0, 4096, 8192 and 12288, so the
        // fourth closes the range at 40960.
        if (s - *tempEnd >= minSilence) close();
    }
};

} // namespace

std::vector<VadManager::SampleRange> VadManager::detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                          std::int64_t audioLengthSamples,
                                                                          float threshold,
                                                                          const VadSegmentationConfig& config) const {
    const float release = config.effectiveNegativeThreshold(threshold);
    const auto maxSpeech = config.maxSpeechSamples();
    const auto candidateSilence = config.minSilenceAtMaxSpeechSamples();
    RangeDetection pass{config, audioLengthSamples};
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        // Position of the chunk's first sample: chunk 3 starts at 12288.
        const auto s = static_cast<std::int64_t>(i) * chunkSize;
        const float p = probabilities[i];
        if (p >= threshold) {
            // Speech has resumed after a pause. It is recorded before clearSilence() below erases
            // its start and its lowest probability.
            if (pass.tempEnd && s - *pass.tempEnd > candidateSilence) {
                pass.candidates.push_back({*pass.tempEnd, s - *pass.tempEnd, pass.lowestProbability.value_or(1.0f)});
            }
            if (!pass.triggered) {
                pass.triggered = true;
                pass.speechStart = s;
                pass.clearSilence();
                continue;
            }
            pass.clearSilence();
        } else if (!pass.triggered) {
            continue;
        }
        // Checked before the silence timer, so in over-long speech a chunk goes to split() instead
        // of silence().
        if (maxSpeech && s - pass.speechStart > *maxSpeech) {
            pass.split(s, p, release);
        } else {
            pass.silence(s, p, release);
        }
    }
    // Speech still open at the end runs to the end of the signal, including a trailing silence too
    // short to close it.
    if (pass.triggered) pass.appendRange(audioLengthSamples);
    return pass.ranges;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    if (results.empty() || totalSamples <= 0) return {};
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& result : results)
        probabilities.push_back(result.probability);
    const float onset = config.effectiveOnsetThreshold(config_.defaultThreshold);
    auto ranges = detectSpeechSampleRanges(probabilities, totalSamples, onset, config);
    if (ranges.empty()) return {};

    // Widen by the padding, or by half the gap where two ranges are closer than two paddings.
    const auto padding = config.speechPaddingSamples();
    ranges.front().first = std::max<std::int64_t>(0, ranges.front().first - padding);
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
        // Only the start of range i has moved so far, so this is still the unpadded gap.
        const auto gap = ranges[i + 1].first - ranges[i].second;
        // Halving keeps neighbours from overlapping. With padding 1600, a gap of 2001 gives 1000
        // to each side, while a gap of 4096 gives the full 1600.
        const auto widening = gap < 2 * padding ? gap / 2 : padding;
        ranges[i].second = std::min(ranges[i].second + widening, totalSamples);
        ranges[i + 1].first = std::max<std::int64_t>(0, ranges[i + 1].first - widening);
    }
    ranges.back().second = std::min(ranges.back().second + padding, totalSamples);

    std::vector<VadSegment> segments;
    for (auto [start, end] : ranges) {
        start = std::clamp<std::int64_t>(start, 0, totalSamples);
        // The lower bound is the clamped start, so the end cannot come before it.
        end = std::clamp<std::int64_t>(end, start, totalSamples);
        if (start >= end) continue;
        segments.push_back({static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate});
    }
    return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
    // The operation lock is held only during this call; the segmentation that follows runs without
    // it.
    const auto results = processAudioSamples(samples);
    return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    const auto count = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> pieces;
    for (const auto& segment : segmentSpeech(samples, config)) {
        // Seconds are turned back into sample positions, so both ends are clamped again to keep
        // the iterators below inside the signal.
        const auto first = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, count);
        const auto last = std::clamp<std::int64_t>(segment.endSample(sampleRate), first, count);
        pieces.emplace_back(samples.begin() + first, samples.begin() + last);
    }
    return pieces;
}

} // namespace norvox
