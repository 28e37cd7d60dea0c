/*
 * Allocates the zeroed memory of a PCM buffer and describes its valid part as a list of blocks.
 * make works out the layout, allocates each block and fills the typed pointers of the sample kind,
 * while setFrameLength decides how much of that memory audioBufferList reports. A new buffer has
 * frame length 0, so its list carries byte counts of zero until the length is set.
 */
#include "platform/audio/PCMBuffer.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace platform::audio {
namespace {

template <typename T> std::vector<T*> typedPointers(const std::vector<void*>& blocks) {
    std::vector<T*> result;
    result.reserve(blocks.size());
    for (void* block : blocks)
        result.push_back(static_cast<T*>(block));
    return result;
}

} // namespace

std::unique_ptr<PCMBuffer> PCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    // For 100 frames of stereo float32, interleaved gives one block of 100 * 2 * 4 = 800 bytes and
    // non-interleaved gives two blocks of 400.
    const std::size_t samplesPerBlock = format.isInterleaved() ? format.channelCount() : 1;
    const std::size_t blockCount = format.isInterleaved() ? 1 : format.channelCount();
    const std::size_t bytesPerFrame = samplesPerBlock * format.bytesPerSample();
    static_assert(sizeof(std::size_t) >= 8, "a 32-bit frame count times a frame size must fit in size_t");
    // calloc(0) may answer null; one byte keeps an empty buffer valid.
    const std::size_t blockBytes = std::max<std::size_t>(1, frameCapacity * bytesPerFrame);

    std::unique_ptr<PCMBuffer> buffer(new PCMBuffer(format, frameCapacity));
    std::vector<void*> raw;
    for (std::size_t i = 0; i < blockCount; ++i) {
        void* memory = std::calloc(blockBytes, 1);
        // Blocks allocated in earlier rounds belong to buffer, whose destruction frees them on
        // this return.
        if (memory == nullptr) return nullptr;
        buffer->blocks_.emplace_back(memory);
        raw.push_back(memory);
    }
    switch (format.commonFormat()) {
    case AudioFormat::CommonFormat::float32: buffer->floatPointers_ = typedPointers<float>(raw); break;
    case AudioFormat::CommonFormat::int16: buffer->int16Pointers_ = typedPointers<std::int16_t>(raw); break;
    case AudioFormat::CommonFormat::int32: buffer->int32Pointers_ = typedPointers<std::int32_t>(raw); break;
    case AudioFormat::CommonFormat::float64: break; // reached through blockData() only
    }
    return buffer;
}

void PCMBuffer::setFrameLength(std::uint32_t frames) {
    if (frames > frameCapacity_) {
        throw std::out_of_range("frame length " + std::to_string(frames) + " exceeds the capacity of " +
                                std::to_string(frameCapacity_) + " frames");
    }
    frameLength_ = frames;
}

AudioBufferList PCMBuffer::audioBufferList() {
    const std::uint32_t channelsPerBlock = format_.isInterleaved() ? format_.channelCount() : 1;
    // The product is formed in size_t and capped, so a huge buffer reports the 32-bit maximum
    // instead of a wrapped, much smaller count.
    const auto bytes = static_cast<std::uint32_t>(
        std::min<std::size_t>(std::size_t{frameLength_} * channelsPerBlock * format_.bytesPerSample(),
                              std::numeric_limits<std::uint32_t>::max()));
    AudioBufferList list;
    for (auto& block : blocks_)
        list.buffers.push_back({channelsPerBlock, bytes, block.get()});
    return list;
}

} // namespace platform::audio
