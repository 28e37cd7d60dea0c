#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "platform/audio/SampleBuffer.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// Turns audio files, PCM buffers, sample buffers and bare sample arrays into one array of
// mono Float32 samples at the target rate. One- and two-channel input goes through the
// band-limited platform converter; three or more channels are mixed and linearly interpolated
// here. Failures throw AudioConverterError (file opening and reading throw the file's error).
// Holds no mutable state after construction: one instance may serve concurrent calls.
class AudioConverter {
public:
    // Target: Float32, 1 channel, not interleaved, at `sampleRate` Hz (which must be positive;
    // std::invalid_argument otherwise).
    explicit AudioConverter(double sampleRate, bool debug = false);
    // An absent format means Float32 mono non-interleaved at 16,000 Hz.
    explicit AudioConverter(std::optional<platform::audio::AudioFormat> targetFormat = std::nullopt,
                            bool debug = false);

    const platform::audio::AudioFormat& targetFormat() const { return targetFormat_; }

    // Input that needs converting must come at a rate within AudioSampleRateRange (1 kHz to
    // 768 kHz); at any other rate the calls below throw failedToCreateSourceFormat.

    // The whole file, mono, at the target rate.
    std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    // The same for a file opened by the caller, read from its current position.
    std::vector<float> resampleAudioFile(platform::audio::AudioFile& file) const;
    // One buffer, mono, at the target rate.
    std::vector<float> resampleBuffer(const platform::audio::PCMBuffer& buffer) const;
    // A mono array at `sampleRate` brought to the target rate.
    std::vector<float> resample(std::span<const float> samples, double sampleRate) const;
    std::vector<float> resampleSampleBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;
    // Copies a sample buffer's PCM data into a new buffer of the same format.
    std::unique_ptr<platform::audio::PCMBuffer>
    extractAVAudioPCMBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;

    // The steps the operations above are made of; engines call some of them directly.
    std::vector<float> resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                           double destinationRate) const;
    bool isTargetFormat(const platform::audio::AudioFormat& format) const;
    // The buffer's first output channel in `format`, resampled through the platform converter
    // at its highest quality, or through linearResample for three or more channels.
    std::vector<float> convertBuffer(const platform::audio::PCMBuffer& buffer,
                                     const platform::audio::AudioFormat& format) const;
    // Channel mean, then linear interpolation to the rate of `format`.
    std::vector<float> linearResample(const platform::audio::PCMBuffer& buffer,
                                      const platform::audio::AudioFormat& format) const;
    // The buffer as mono Float32 at its own rate.
    std::vector<float> extractMonoFloat32(const platform::audio::PCMBuffer& buffer) const;

private:
    AppLogger logger_;
    platform::audio::AudioFormat targetFormat_;
    bool debug_;
};

} // namespace norvox
