/*
 * Keeps samples in a linear buffer whose valid part is [0, writeIndex_), with bufferStartTime_ as
 * the stream time of buffer_[0]; dropping or padding samples has to keep the two in step. A write
 * converts if needed, appends under the exclusive lock, then delivers ready chunks outside it.
 * takeChunkLocked cuts a chunk once temporaryChunkSize_ samples are present. Without a bound
 * callback, samples stay until a chunk is read or newer audio pushes them out.
 */
#include "Norvox/Foundation/Audio/AudioStream.hpp"

#include "Norvox/Foundation/Audio/AudioStreamError.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace norvox {
namespace {

// round(seconds × rate), halves away from zero; none when the product is no usable count.
std::optional<std::int64_t> sampleCount(double seconds, double sampleRate) {
    const double samples = seconds * sampleRate;
    // 4e18 lies below the int64 maximum of about 9.2e18, so llround cannot overflow and sums with
    // buffer positions still fit.
    if (!std::isfinite(samples) || std::abs(samples) > 4e18) return std::nullopt;
    return std::llround(samples);
}

} // namespace

AudioStream::AudioStream(const Options& options)
    : sampleRate_(options.sampleRate), chunkDuration_(options.chunkDuration),
      chunkSkip_(options.chunkSkip.value_or(options.chunkDuration)), chunkingStrategy_(options.chunkingStrategy),
      converter_(std::nullopt) {
    using Case = AudioStreamError::Case;
    const auto chunk = sampleCount(chunkDuration_, sampleRate_);
    if (!chunk || *chunk < 1) throw AudioStreamError(Case::invalidChunkDuration);
    const auto skip = sampleCount(chunkSkip_, sampleRate_);
    if (!skip || *skip < 1 || *skip > *chunk) throw AudioStreamError(Case::invalidChunkSkip);
    const auto capacity = sampleCount(options.bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_), sampleRate_);
    if (!capacity || *capacity < *chunk) throw AudioStreamError(Case::bufferTooSmall);
    chunkSize_ = *chunk;
    skipSize_ = *skip;
    capacity_ = *capacity;
    buffer_.assign(static_cast<std::size_t>(capacity_), 0.0f);
    converter_ = AudioConverter(sampleRate_);

    switch (options.startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
        // The buffer is already zero-filled, so advancing the index alone creates the silence.
        // With 16,000-sample chunks and a 4,000-sample hop it starts at 12,000, and 4,000 real
        // samples complete the first chunk.
        writeIndex_ = chunkSize_ - skipSize_;
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = options.streamStartTime - (chunkDuration_ - chunkSkip_);
        break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
        temporaryChunkSize_ = skipSize_;
        bufferStartTime_ = options.streamStartTime;
        break;
    case AudioStreamStartupStrategy::waitForFullChunk:
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = options.streamStartTime;
        break;
    }
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(mutex_);
    return hasNewChunkLocked();
}

std::shared_ptr<const AudioStream::Callback> AudioStream::callbackSnapshot() const {
    std::shared_lock lock(mutex_);
    return callback_;
}

void AudioStream::bind(Callback callback) {
    auto installed = std::make_shared<const Callback>(std::move(callback));
    std::unique_lock lock(mutex_);
    callback_ = std::move(installed);
}

void AudioStream::bindAsync(std::function<void(std::vector<float>, double)> callback,
                            platform::dispatch::Queue& queue) {
    bind([callback = std::move(callback), &queue](std::vector<float> samples, double start) {
        queue.post([callback, samples = std::move(samples), start]() mutable { callback(std::move(samples), start); });
    });
}

void AudioStream::unbind() {
    std::unique_lock lock(mutex_);
    callback_.reset();
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    if (samples.empty()) return;
    append(samples, atTime);
    deliver();
}

void AudioStream::write(const platform::audio::PCMBuffer& buffer, std::optional<double> atTime) {
    write(converter_.resampleBuffer(buffer), atTime);
}

void AudioStream::write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
    write(converter_.convertBuffer(*converter_.extractAVAudioPCMBuffer(sampleBuffer), converter_.targetFormat()),
          atTime);
}

std::int64_t AudioStream::targetSize() const {
    // What survives an overflow: useMostRecent needs just the next chunk, while useFixedSkip keeps
    // as many pending hops as fit.
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity_;
}

// k may exceed writeIndex_; the index then goes negative, and makeRoom settles the debt by
// skipping that many incoming samples.
void AudioStream::forget(std::int64_t k) {
    if (k < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + k, static_cast<std::size_t>(writeIndex_ - k) * sizeof(float));
    }
    writeIndex_ -= k;
    bufferStartTime_ += static_cast<double>(k) / sampleRate_;
}

std::int64_t AudioStream::makeRoom(std::int64_t k, std::int64_t cap, std::int64_t target) {
    std::int64_t end = writeIndex_ + k;
    if (end > cap) {
        forget(end - target);
        end = target;
    }
    // None of the k samples is worth keeping. A negative index is left standing so that the next
    // makeRoom call in append trims the block itself.
    if (end <= 0) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return k;
    // A negative index: that many of the incoming samples would be forgotten at once.
    const std::int64_t added = k + writeIndex_;
    writeIndex_ = 0;
    return added;
}

void AudioStream::append(std::span<const float> samples, std::optional<double> atTime) {
    const auto n = static_cast<std::int64_t>(samples.size());
    std::unique_lock lock(mutex_);
    if (atTime) {
        const std::int64_t bufferedEnd = std::llround(bufferStartTime_ * sampleRate_) + writeIndex_ + n;
        // An unusable stamp counts as no gap, so the block simply follows on.
        const std::int64_t blockEnd = sampleCount(*atTime, sampleRate_).value_or(bufferedEnd);
        const std::int64_t gap = blockEnd - bufferedEnd;
        if (gap > 0) {
            // Room for the block is set aside first, so no zeros are written that it would push
            // out. Under useFixedSkip with capacity 10, 3 samples buffered, a gap of 5 and a block
            // of 12, the index becomes -2, no zeros are added and the block's last 10 samples are
            // kept.
            const std::int64_t zeros = makeRoom(gap, capacity_ - n, targetSize() - n);
            if (zeros > 0) {
                std::fill_n(buffer_.begin() + writeIndex_, zeros, 0.0f);
                writeIndex_ += zeros;
            }
        } else if (gap < 0) {
            // The block overlaps buffered audio: the newest samples give way so that it lands at
            // its stamped time, even before the buffer's start.
            writeIndex_ += gap;
            if (writeIndex_ < 0) {
                bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                writeIndex_ = 0;
            }
        }
    }
    const std::int64_t added = makeRoom(n, capacity_, targetSize());
    if (added > 0) {
        std::copy(samples.end() - added, samples.end(), buffer_.begin() + writeIndex_);
        writeIndex_ += added;
    }
}

std::optional<AudioStream::Chunk> AudioStream::takeChunkLocked() {
    if (!hasNewChunkLocked()) return std::nullopt;
    const std::int64_t t = temporaryChunkSize_;
    Chunk chunk;
    // With 10 samples buffered, chunks of 4 and a hop of 2, useFixedSkip yields chunks at offsets
    // 0, 2, 4 and 6 over four calls, while useMostRecent yields samples 6 to 9 once. Both leave
    // the last 2 samples as overlap.
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        chunk = {std::vector<float>(buffer_.begin(), buffer_.begin() + t), bufferStartTime_};
        if (t == chunkSize_) forget(skipSize_);
    } else {
        const std::int64_t first = writeIndex_ - t;
        chunk = {std::vector<float>(buffer_.begin() + first, buffer_.begin() + writeIndex_),
                 bufferStartTime_ + static_cast<double>(first) / sampleRate_};
        if (t == chunkSize_) forget(writeIndex_ - (chunkSize_ - skipSize_));
    }
    // Ramp-up: a chunk of 10 with a hop of 4 gives sizes 4, 8, 10; nothing is forgotten before the
    // full size.
    if (t < chunkSize_) temporaryChunkSize_ = std::min(chunkSize_, t + skipSize_);
    return chunk;
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    std::unique_lock lock(mutex_);
    return takeChunkLocked();
}

void AudioStream::deliver() {
    auto callback = callbackSnapshot();
    while (callback && hasNewChunk()) {
        auto chunk = readChunkIfAvailable();
        // Another reader may have taken the chunk since the check, as each call locks separately.
        if (!chunk) return;
        (*callback)(std::move(chunk->chunk), chunk->chunkStartTime);
        // Fetched anew so that a bind or unbind made inside the callback applies from the next
        // chunk on.
        callback = callbackSnapshot();
    }
}

} // namespace norvox
