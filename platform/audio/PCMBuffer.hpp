#pragma once

#include "platform/audio/AudioBufferList.hpp"
#include "platform/audio/AudioFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace platform::audio {

// A block of PCM frames in one format: room for frameCapacity frames, of which the first
// frameLength are valid. Memory is allocated once, zero-filled, and never moves. Channel data
// is one pointer per channel for a non-interleaved format and a single pointer (stride =
// channel count) for an interleaved one. Not thread-safe; share read-only.
class PCMBuffer {
public:
    // None when the memory cannot be allocated.
    static std::unique_ptr<PCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    PCMBuffer(const PCMBuffer&) = delete;
    PCMBuffer& operator=(const PCMBuffer&) = delete;

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Throws std::out_of_range beyond the capacity.
    void setFrameLength(std::uint32_t frames);
    // Samples between two frames of one channel: the channel count when interleaved, else 1.
    std::size_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

    // Typed channel pointers; null when the format holds another sample kind.
    float* const* floatChannelData() { return orNull(floatPointers_); }
    const float* const* floatChannelData() const { return orNull(floatPointers_); }
    std::int16_t* const* int16ChannelData() { return orNull(int16Pointers_); }
    std::int32_t* const* int32ChannelData() { return orNull(int32Pointers_); }

    // Raw memory of block i (0 ... blockCount() - 1), whatever the sample kind.
    std::size_t blockCount() const { return blocks_.size(); }
    std::byte* blockData(std::size_t i) { return static_cast<std::byte*>(blocks_[i].get()); }
    const std::byte* blockData(std::size_t i) const { return static_cast<const std::byte*>(blocks_[i].get()); }

    // The blocks with their valid byte counts (frameLength frames).
    AudioBufferList audioBufferList();

private:
    struct Free {
        void operator()(void* memory) const { std::free(memory); }
    };
    PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
        : format_(format), frameCapacity_(frameCapacity) {}

    template <typename T> static T* const* orNull(const std::vector<T*>& pointers) {
        return pointers.empty() ? nullptr : pointers.data();
    }

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::unique_ptr<void, Free>> blocks_;
    // blocks_ as typed pointers; only the vector of the format's sample kind is filled.
    std::vector<float*> floatPointers_;
    std::vector<std::int16_t*> int16Pointers_;
    std::vector<std::int32_t*> int32Pointers_;
};

} // namespace platform::audio
