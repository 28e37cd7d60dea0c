/*
 * Makes test audio whose speakers are known exactly and measures how much of each speaker's tone a
 * signal contains. speakerTones returns the samples with matching reference segments,
 * toneAmplitudeIn checks for a tone at the same frequencies, and the last two functions bring a
 * diarization result into a form that can be compared with the reference.
 */
#include "tests/support/SpeakerTones.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace testsupport::diarization {

namespace {
constexpr double fadeSeconds = 0.01;
}

SpeakerAudio speakerTones(const std::vector<ToneTurn>& turns, double seconds, int sampleRate) {
    SpeakerAudio audio;
    audio.samples.assign(static_cast<std::size_t>(std::llround(seconds * sampleRate)), 0.0f);
    const auto total = static_cast<std::int64_t>(audio.samples.size());
    for (const auto& turn : turns) {
        const double frequency = speakerFrequencies.at(static_cast<std::size_t>(turn.speaker));
        const auto begin = std::clamp<std::int64_t>(std::llround(turn.start * sampleRate), 0, total);
        // Clamping to begin makes a turn that ends before it starts add no samples.
        const auto end = std::clamp<std::int64_t>(std::llround(turn.end * sampleRate), begin, total);
        const double fade = fadeSeconds * sampleRate;
        for (auto i = begin; i < end; ++i) {
            // Distance in samples to the nearer end of the turn, 0 at its first and last sample.
            const double edge = static_cast<double>(std::min(i - begin, end - 1 - i));
            // At 16000 Hz the fade is 160 samples: the envelope is 0 at edge 0, 0.5 at edge 80 and
            // 1 from edge 160 on.
            const double envelope = edge >= fade ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / fade);
            // Added to what is there, so overlapping turns mix. The phase counts from the start of
            // the audio, not of the turn.
            audio.samples[static_cast<std::size_t>(i)] +=
                static_cast<float>(toneAmplitude * envelope *
                                   std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
        }
        audio.truth.push_back({"tone" + std::to_string(turn.speaker), turn.start, std::min(turn.end, seconds)});
    }
    return audio;
}

double toneAmplitudeIn(const float* samples, std::int64_t length, int speaker, int sampleRate) {
    if (length <= 0) return 0;
    const double omega = 2.0 * std::numbers::pi * speakerFrequencies.at(static_cast<std::size_t>(speaker)) / sampleRate;
    // The recurrence keeps the per-sample cost at one multiply-add per component.
    double re = 0, im = 0, c = 1, s = 0;
    const double cw = std::cos(omega), sw = std::sin(omega);
    for (std::int64_t n = 0; n < length; ++n) {
        re += samples[n] * c;
        im += samples[n] * s;
        // Turns (c, s) by omega; s still needs the old c, hence the temporary.
        const double next = c * cw - s * sw;
        s = s * cw + c * sw;
        c = next;
    }
    // A sine of amplitude A sums to about A * length / 2 in magnitude, whatever its phase, so
    // doubling and dividing by length gives A back.
    return 2.0 * std::hypot(re, im) / static_cast<double>(length);
}

std::vector<norvox::DERSpeakerSegment> hypothesisOf(const norvox::DiarizationResult& result) {
    std::vector<norvox::DERSpeakerSegment> segments;
    segments.reserve(result.segments.size());
    for (const auto& s : result.segments)
        segments.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return segments;
}

std::set<std::string> speakerIdsOf(const norvox::DiarizationResult& result) {
    std::set<std::string> ids;
    for (const auto& s : result.segments)
        ids.insert(s.speakerId);
    return ids;
}

} // namespace testsupport::diarization
