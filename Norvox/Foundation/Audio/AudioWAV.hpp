#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Encodes float samples as the bytes of a complete mono 16-bit PCM WAV file (a 44-byte
// RIFF/WAVE header, then the samples, little-endian). Writes nothing itself. Pure functions.
namespace norvox::AudioWAV {

// The most samples whose data chunk still fits the 32-bit RIFF size field (36 + 2n).
inline constexpr std::size_t maxSampleCount = 2'147'483'629;

// With `normalize`, samples are divided by the largest magnitude first (not when it is 0).
// Each sample becomes max(x, -1) × 32767 truncated toward zero, or 32767 when it is not below 1
// (NaN included). Throws AudioWAVError when the rate or its double does not fit 32 bits or
// there are more than maxSampleCount samples.
std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);

} // namespace norvox::AudioWAV
