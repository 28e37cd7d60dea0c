#pragma once

#include <span>

// Shapes synthesized speech in place, in single precision: a first-order high-pass against
// rumble, a high-shelf cut against sibilance and a first-order low-pass. Each filter is one
// pass with two or three state values. Pure functions of their arguments.
namespace norvox::AudioPostProcessor {

// Rumble removal at 80 Hz, then de-essing at 6,000 Hz when deEssAmount < 0 (dB), then
// smoothing at 10,000 Hz when `smoothing` is on.
void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);
// First-order RC high-pass; the first sample is left as it is.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);
// First-order low-pass; the first sample is left as it is.
void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);
// High-shelf biquad (transposed direct form II) with `reductionDb` gain above `cutoffHz`.
void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);

} // namespace norvox::AudioPostProcessor
