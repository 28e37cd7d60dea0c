#pragma once

#include "platform/audio/AudioStreamDescription.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::audio {

// A linear PCM format: sample kind, rate, channel count and whether channels are interleaved
// in one block or kept in one block per channel. Only valid formats can be made: a finite
// positive rate and 1 ... maxChannelCount channels. An immutable value.
class AudioFormat {
public:
    enum class CommonFormat { float32, float64, int16, int32 };
    static constexpr std::array<CommonFormat, 4> allCommonFormats{CommonFormat::float32, CommonFormat::float64,
                                                                  CommonFormat::int16, CommonFormat::int32};
    // Bounds every per-channel allocation a format can cause.
    static constexpr std::uint32_t maxChannelCount = 1024;

    static std::optional<AudioFormat> make(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                                           bool interleaved);
    // None when the description names no common format or an invalid rate or channel count.
    static std::optional<AudioFormat> make(const AudioStreamDescription& description);

    CommonFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }
    bool isInterleaved() const { return interleaved_; }
    // Bytes of one sample of one channel.
    std::uint32_t bytesPerSample() const;
    AudioStreamDescription streamDescription() const;
    // For messages, e.g. "<AudioFormat: 2 ch, 44100 Hz, Float32, interleaved>".
    std::string description() const;

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;

private:
    AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount, bool interleaved)
        : commonFormat_(commonFormat), sampleRate_(sampleRate), channelCount_(channelCount), interleaved_(interleaved) {
    }

    CommonFormat commonFormat_;
    double sampleRate_;
    std::uint32_t channelCount_;
    bool interleaved_;
};

const char* commonFormatName(AudioFormat::CommonFormat format);

} // namespace platform::audio
