#pragma once

#include "Norvox/Diarization/DERSpeakerSegment.hpp"
#include "Norvox/Diarization/DiarizationResult.hpp"

#include <array>
#include <set>
#include <string>
#include <vector>

// Synthetic multi-speaker audio for the diarizers' tests: speaker k is a sine tone at its own
// frequency, each turn shaped by a short raised-cosine fade in and out, turns may overlap.
namespace testsupport::diarization {

// The tone of each speaker (Hz); far enough apart that a 991-sample frame tells them apart.
inline constexpr std::array<double, 4> speakerFrequencies{300.0, 700.0, 1300.0, 2100.0};
inline constexpr float toneAmplitude = 0.3f;

struct ToneTurn {
    int speaker;  // index into speakerFrequencies
    double start; // seconds
    double end;   // seconds
};

struct SpeakerAudio {
    std::vector<float> samples;
    // One reference segment per turn, labelled "tone" + the speaker index.
    std::vector<norvox::DERSpeakerSegment> truth;
};

// A result's segments as a hypothesis for DiarizationDER, and the speakers they name.
std::vector<norvox::DERSpeakerSegment> hypothesisOf(const norvox::DiarizationResult& result);
std::set<std::string> speakerIdsOf(const norvox::DiarizationResult& result);

// `seconds` of audio at `sampleRate` holding the turns (cut at the end of the audio).
SpeakerAudio speakerTones(const std::vector<ToneTurn>& turns, double seconds, int sampleRate = 16000);

// The amplitude of speaker k's tone in samples[begin, begin + length), estimated by correlation
// at its frequency (about toneAmplitude where the tone covers the whole frame, 0 without it).
double toneAmplitudeIn(const float* samples, std::int64_t length, int speaker, int sampleRate = 16000);

} // namespace testsupport::diarization
