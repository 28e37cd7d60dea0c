/*
 * Serves a decoder's frames as deinterleaved Float32 buffers and tracks the position. Format and
 * length are taken from the reader once, at construction. After that, seeks and reads go to the
 * reader first, and framePosition_ moves only when the reader did not throw.
 */
#include "platform/audio/AudioFile.hpp"

#include "platform/audio/AudioError.hpp"
#include "platform/audio/SndfileReader.hpp"

#include <algorithm>
#include <stdexcept>

namespace platform::audio {
namespace {

AudioFormat processingFormatOf(const AudioFileReader& reader) {
    auto format =
        AudioFormat::make(AudioFormat::CommonFormat::float32, reader.sampleRate(), reader.channelCount(), false);
    if (!format) {
        throw audioError(AudioErrorCode::invalidFormat, "The audio data has no usable format (" +
                                                            std::to_string(reader.sampleRate()) + " Hz, " +
                                                            std::to_string(reader.channelCount()) + " channels)");
    }
    return *format;
}

} // namespace

AudioFile::AudioFile(const std::filesystem::path& path) : AudioFile(std::make_unique<SndfileReader>(path)) {}

// The reader must not be null. It is declared first in the class, so it is set before the format
// and length are taken from it. A negative frame count becomes length 0.
AudioFile::AudioFile(std::unique_ptr<AudioFileReader> reader)
    : reader_(std::move(reader)), processingFormat_(processingFormatOf(*reader_)),
      length_(std::max<std::int64_t>(0, reader_->frameCount())) {}

void AudioFile::setFramePosition(std::int64_t frame) {
    // length_ itself is a valid position: the end, where read() gives 0 frames.
    if (frame < 0 || frame > length_) throw std::out_of_range("frame position outside the file");
    reader_->seek(frame);
    framePosition_ = frame;
}

void AudioFile::read(PCMBuffer& buffer, std::uint32_t frames) {
    if (buffer.format() != processingFormat_) {
        throw audioError(AudioErrorCode::formatMismatch, "The buffer format " + buffer.format().description() +
                                                             " is not the file's processing format " +
                                                             processingFormat_.description());
    }
    // With 1000 frames asked for, a capacity of 4096 and 300 frames left, this is 300.
    const auto wanted =
        static_cast<std::uint32_t>(std::min<std::int64_t>({frames, buffer.frameCapacity(), length_ - framePosition_}));
    // Emptied before decoding, so a read that throws leaves no stale frames in the buffer.
    buffer.setFrameLength(0);
    if (wanted == 0) return;
    const std::uint32_t got = reader_->read(buffer.floatChannelData(), wanted);
    if (got == 0) {
        throw audioError(AudioErrorCode::readFailed, "The audio data ends at frame " + std::to_string(framePosition_) +
                                                         " of " + std::to_string(length_));
    }
    buffer.setFrameLength(got);
    framePosition_ += got;
}

} // namespace platform::audio
