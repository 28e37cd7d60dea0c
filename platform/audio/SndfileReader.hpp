#pragma once

#include "platform/audio/AudioFileReader.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace platform::audio {

// Reads an audio file on disk through libsndfile: WAV, AIFF, FLAC, Ogg Vorbis/Opus, MP3 and
// the other containers it decodes. Not thread-safe; one reader per thread.
class SndfileReader final : public AudioFileReader {
public:
    // Throws PlatformError: the POSIX error when the file cannot be opened, an audio error
    // when it is no audio file the library reads or its header gives no usable rate.
    explicit SndfileReader(const std::filesystem::path& path);
    ~SndfileReader() override;

    double sampleRate() const override { return sampleRate_; }
    std::uint32_t channelCount() const override { return channelCount_; }
    std::int64_t frameCount() const override { return frameCount_; }
    void seek(std::int64_t frame) override;
    std::uint32_t read(float* const* channels, std::uint32_t frames) override;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::filesystem::path path_;
    double sampleRate_ = 0;
    std::uint32_t channelCount_ = 0;
    std::int64_t frameCount_ = 0;
    std::vector<float> interleaved_; // decoding scratch for files with several channels
};

} // namespace platform::audio
