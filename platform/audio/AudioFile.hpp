#pragma once

#include "platform/audio/AudioFileReader.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PCMBuffer.hpp"

#include <filesystem>
#include <memory>

namespace platform::audio {

// An audio file opened for reading. Frames come out in the processing format: Float32, not
// interleaved, at the file's own rate and channel count. Reads advance framePosition. Not
// thread-safe; one file per thread.
class AudioFile {
public:
    // Opens a file on disk (SndfileReader). Throws PlatformError.
    explicit AudioFile(const std::filesystem::path& path);
    // Reads through any decoder, e.g. a MemoryAudioReader in tests. Throws PlatformError when
    // the decoder's rate or channel count makes no format (a rate of 0 or not finite).
    explicit AudioFile(std::unique_ptr<AudioFileReader> reader);

    const AudioFormat& processingFormat() const { return processingFormat_; }
    // Frames in the file.
    std::int64_t length() const { return length_; }
    std::int64_t framePosition() const { return framePosition_; }
    // Throws std::out_of_range outside 0 ... length(), PlatformError when the decoder fails.
    void setFramePosition(std::int64_t frame);

    // Reads up to `frames` frames (at most the buffer's capacity) into `buffer`, sets its frame
    // length to the count read (0 at the end of the file) and advances the position. Throws
    // PlatformError when the buffer is not in the processing format, when decoding fails, or
    // when the data ends before the length the header promised.
    void read(PCMBuffer& buffer, std::uint32_t frames);

private:
    std::unique_ptr<AudioFileReader> reader_;
    AudioFormat processingFormat_;
    std::int64_t length_;
    std::int64_t framePosition_ = 0;
};

} // namespace platform::audio
