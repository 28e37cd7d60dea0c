#pragma once

#include "platform/audio/AudioBufferList.hpp"
#include "platform/audio/AudioStreamDescription.hpp"
#include "platform/audio/PCMBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::audio {

// What a sample buffer says about its media: for audio, a stream description (which a
// malformed buffer may lack).
struct AudioFormatDescription {
    std::optional<AudioStreamDescription> streamDescription;
};

// A timed block of captured media as capture pipelines hand it over: PCM bytes, a sample
// (frame) count and a format description that may be missing. The bytes are interleaved, or
// one channel after another for a non-interleaved description. Nothing is checked when it is
// made; copyPCMData checks everything and answers a status code. An immutable value.
class SampleBuffer {
public:
    static constexpr std::int32_t noErr = 0;
    static constexpr std::int32_t errorInvalidMediaFormat = -12743; // no or unusable description
    static constexpr std::int32_t errorArrayTooSmall = -12737;      // the list cannot hold the frames
    static constexpr std::int32_t errorInvalidRange = -12739;       // frames outside the buffer's data

    SampleBuffer(std::optional<AudioFormatDescription> formatDescription, std::int64_t numSamples,
                 std::vector<std::byte> data);
    // The valid frames of a PCM buffer, copied.
    static SampleBuffer copying(const PCMBuffer& buffer);

    const AudioFormatDescription* formatDescription() const {
        return formatDescription_ ? &*formatDescription_ : nullptr;
    }
    std::int64_t numSamples() const { return numSamples_; }

    // Copies frames [offset, offset + frames) into the blocks of `list`, which must be laid
    // out as the description says (one interleaved block, or one block per channel) and hold
    // at least that many frames. Returns noErr or one of the error codes above.
    std::int32_t copyPCMData(std::int64_t offset, std::int64_t frames, AudioBufferList& list) const;

private:
    std::optional<AudioFormatDescription> formatDescription_;
    std::int64_t numSamples_;
    std::vector<std::byte> data_;
};

} // namespace platform::audio
