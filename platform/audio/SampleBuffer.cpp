/*
 * Packs PCM frames into one contiguous byte vector and copies ranges of them back out. copying
 * puts the valid part of each block right behind the previous one, and copyPCMData counts on that
 * layout to find where a channel starts. Its checks all come before the first memcpy, so a failed
 * call leaves the target memory untouched.
 */
#include "platform/audio/SampleBuffer.hpp"

#include "platform/audio/AudioFormat.hpp"

#include <cstring>

namespace platform::audio {

SampleBuffer::SampleBuffer(std::optional<AudioFormatDescription> formatDescription, std::int64_t numSamples,
                           std::vector<std::byte> data)
    : formatDescription_(std::move(formatDescription)), numSamples_(numSamples), data_(std::move(data)) {}

SampleBuffer SampleBuffer::copying(const PCMBuffer& buffer) {
    const AudioFormat& format = buffer.format();
    // Sized by the frame length, not the capacity, so the unused tail of each block is dropped and
    // the channels lie without gaps.
    const std::size_t blockBytes = std::size_t{buffer.frameLength()} * buffer.stride() * format.bytesPerSample();
    std::vector<std::byte> data(blockBytes * buffer.blockCount());
    for (std::size_t i = 0; i < buffer.blockCount(); ++i) {
        std::memcpy(data.data() + i * blockBytes, buffer.blockData(i), blockBytes);
    }
    return SampleBuffer(AudioFormatDescription{format.streamDescription()}, buffer.frameLength(), std::move(data));
}

std::int32_t SampleBuffer::copyPCMData(std::int64_t offset, std::int64_t frames, AudioBufferList& list) const {
    if (!formatDescription_ || !formatDescription_->streamDescription) return errorInvalidMediaFormat;
    const auto format = AudioFormat::make(*formatDescription_->streamDescription);
    if (!format) return errorInvalidMediaFormat;
    // Subtracting avoids the overflow that offset + frames could cause. A negative numSamples_ is
    // refused here too, before the casts to size_t below.
    if (offset < 0 || frames < 0 || offset > numSamples_ || frames > numSamples_ - offset) return errorInvalidRange;

    const std::size_t blocks = format->isInterleaved() ? 1 : format->channelCount();
    const std::size_t channelsPerBlock = format->isInterleaved() ? format->channelCount() : 1;
    const std::size_t bytesPerFrame = channelsPerBlock * format->bytesPerSample();
    const std::size_t blockBytes = static_cast<std::size_t>(numSamples_) * bytesPerFrame;
    if (data_.size() / blocks < blockBytes) return errorInvalidRange;
    if (list.buffers.size() != blocks) return errorArrayTooSmall;

    const std::size_t copyBytes = static_cast<std::size_t>(frames) * bytesPerFrame;
    for (std::size_t i = 0; i < blocks; ++i) {
        auto& target = list.buffers[i];
        if (target.data == nullptr || target.dataByteSize < copyBytes) return errorArrayTooSmall;
    }
    for (std::size_t i = 0; i < blocks; ++i) {
        // With two non-interleaved int16 channels of 100 samples, offset 10 in block 1 starts at
        // byte 200 + 20 = 220.
        const std::byte* source = data_.data() + i * blockBytes + static_cast<std::size_t>(offset) * bytesPerFrame;
        if (copyBytes > 0) std::memcpy(list.buffers[i].data, source, copyBytes);
    }
    return noErr;
}

} // namespace platform::audio
