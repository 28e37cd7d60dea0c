#pragma once

#include <cstdint>

namespace platform::audio {

// The decoder behind an AudioFile: a sequence of float frames with a rate and a channel
// count. AudioFile checks every argument before calling it. Implementations: SndfileReader
// (files on disk) and MemoryAudioReader (frames in memory, with injectable read faults).
class AudioFileReader {
public:
    virtual ~AudioFileReader() = default;

    virtual double sampleRate() const = 0;
    virtual std::uint32_t channelCount() const = 0;
    // Frames in the file as its header gives them.
    virtual std::int64_t frameCount() const = 0;
    // Moves the read position (0 ... frameCount()). Throws PlatformError.
    virtual void seek(std::int64_t frame) = 0;
    // Decodes up to `frames` frames from the position into one array per channel and returns
    // how many it decoded; fewer at the end of the data or before a fault. Throws PlatformError
    // when no frame can be decoded because the data is damaged.
    virtual std::uint32_t read(float* const* channels, std::uint32_t frames) = 0;
};

} // namespace platform::audio
