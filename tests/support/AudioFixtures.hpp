#pragma once

#include "platform/audio/PCMBuffer.hpp"

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

// Audio fixtures tests write for themselves: tones and small files in the formats the
// readers must handle.
namespace testsupport::audio {

enum class FileKind { wavFloat, wavPcm16, flacPcm16 };

// `frames` samples of amplitude × sin(2π f t) at `sampleRate`.
std::vector<float> sine(double frequency, double sampleRate, std::size_t frames, float amplitude = 0.5f);

// A mono Float32 buffer holding the samples, at `sampleRate`.
std::unique_ptr<platform::audio::PCMBuffer> monoBuffer(std::span<const float> samples, double sampleRate = 16000);

// Writes one sample array per channel (all of one length) as an audio file. The 16-bit kinds
// store round(x × 32768), so multiples of 2^-15 read back exactly.
void writeAudioFile(const std::filesystem::path& path, int sampleRate, const std::vector<std::vector<float>>& channels,
                    FileKind kind = FileKind::wavFloat);

// The frequency, on a grid of `stepHz` from stepHz to half the rate, where the magnitude of
// the samples' spectrum peaks (naive DFT in double precision).
double peakFrequency(const std::vector<float>& samples, double sampleRate, double stepHz = 10);

} // namespace testsupport::audio
