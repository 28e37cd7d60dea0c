/*
 * Keeps a fixed-size ring of float samples between an appending side and a taking side. Read and
 * write positions wrap at the capacity, and count_ tells a full ring from an empty one, since the
 * two positions are equal in both cases. taken_ moves forward for samples that leave by being
 * taken or dropped, so chunk records hold stream positions that account for losses. The Locked
 * helpers expect the mutex to be held already, because it is not recursive.
 */
#include "Norvox/Foundation/Audio/AudioBuffer.hpp"

#include <algorithm>
#include <string>

namespace norvox {

AudioBuffer::AudioBuffer(int capacity)
    : logger_("AudioBuffer"), buffer_(static_cast<std::size_t>(std::max(0, capacity)), 0.0f),
      capacity_(std::max(0, capacity)) {}

void AudioBuffer::append(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    // A zero capacity has to leave here, before the modulo operations below would divide by it.
    if (capacity_ == 0) return;
    std::size_t dropped = 0;
    // Only the newest `capacity_` samples of a long block can stay.
    if (samples.size() > static_cast<std::size_t>(capacity_)) {
        dropped = samples.size() - capacity_;
        taken_ += static_cast<std::int64_t>(dropped);
        samples = samples.last(capacity_);
    }
    const int n = static_cast<int>(samples.size());
    const int overflow = std::max(0, count_ + n - capacity_);
    if (overflow > 0) {
        // Room is made first: with capacity 4, 3 buffered and 2 arriving, overflow is 1, so the
        // read position and taken_ advance by 1 and count_ falls to 2 before the new samples bring
        // it to 4.
        readPosition_ = (readPosition_ + overflow) % capacity_;
        count_ -= overflow;
        taken_ += overflow;
        dropped += static_cast<std::size_t>(overflow);
    }
    for (int i = 0; i < n; ++i) {
        buffer_[writePosition_] = samples[i];
        writePosition_ = (writePosition_ + 1) % capacity_;
    }
    count_ += n;
    if (dropped > 0) logger_.warning("Buffer overflow: dropped " + std::to_string(dropped) + " oldest samples");
}

std::vector<float> AudioBuffer::peekLocked(int count) const {
    std::vector<float> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out[i] = buffer_[(readPosition_ + i) % capacity_];
    return out;
}

std::vector<float> AudioBuffer::takeLocked(int count) {
    auto out = peekLocked(count);
    readPosition_ = (readPosition_ + count) % capacity_;
    count_ -= count;
    // Recorded before taken_ advances, so the range starts at this chunk's first sample.
    processedChunks_.push_back({taken_, taken_ + count, std::chrono::system_clock::now()});
    if (processedChunks_.size() > processedChunkHistory) processedChunks_.pop_front();
    taken_ += count;
    return out;
}

std::optional<std::vector<float>> AudioBuffer::getChunk(int size) { return getChunkWithPartial(size, false); }

std::optional<std::vector<float>> AudioBuffer::getChunkWithPartial(int requestedSize, bool allowPartial) {
    std::lock_guard lock(mutex_);
    if (requestedSize < 1 || count_ == 0) return std::nullopt;
    if (count_ >= requestedSize) return takeLocked(requestedSize);
    // count_ is at least 1 here, so a partial chunk is never empty.
    if (allowPartial) return takeLocked(count_);
    return std::nullopt;
}

std::vector<float> AudioBuffer::peekAvailable() const {
    std::lock_guard lock(mutex_);
    return peekLocked(count_);
}

int AudioBuffer::availableSamples() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void AudioBuffer::clear() {
    std::lock_guard lock(mutex_);
    writePosition_ = readPosition_ = count_ = 0;
    taken_ = 0;
    processedChunks_.clear();
}

float AudioBuffer::utilization() const {
    std::lock_guard lock(mutex_);
    return capacity_ == 0 ? 0.0f : static_cast<float>(count_) / static_cast<float>(capacity_);
}

std::vector<AudioBuffer::ChunkInfo> AudioBuffer::processedChunks() const {
    std::lock_guard lock(mutex_);
    return {processedChunks_.begin(), processedChunks_.end()};
}

} // namespace norvox
