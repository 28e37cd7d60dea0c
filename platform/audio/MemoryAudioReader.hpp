#pragma once

#include "platform/audio/AudioFileReader.hpp"
#include "platform/core/PlatformError.hpp"

#include <optional>
#include <vector>

namespace platform::audio {

// An in-memory stand-in for an audio file: frames given per channel, any rate (even an invalid
// one, to exercise header checks), and an optional read fault after a number of frames.
// Not thread-safe.
class MemoryAudioReader final : public AudioFileReader {
public:
    struct Fault {
        std::int64_t afterFrame = 0; // reads that would pass this frame fail, frames
        PlatformError error;         // what they throw
    };

    // `channels` holds one sample array per channel, all of one length.
    MemoryAudioReader(double sampleRate, std::vector<std::vector<float>> channels, std::optional<Fault> fault = {});

    double sampleRate() const override { return sampleRate_; }
    std::uint32_t channelCount() const override { return static_cast<std::uint32_t>(channels_.size()); }
    std::int64_t frameCount() const override;
    void seek(std::int64_t frame) override { position_ = frame; }
    std::uint32_t read(float* const* channels, std::uint32_t frames) override;

private:
    double sampleRate_;
    std::vector<std::vector<float>> channels_;
    std::optional<Fault> fault_;
    std::int64_t position_ = 0;
};

} // namespace platform::audio
