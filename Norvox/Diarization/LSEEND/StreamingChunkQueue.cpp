/*
 * Buffers a float stream and cuts it into overlapping chunks without copying them out. Appends add
 * at the tail, while pops return a view and advance the head by whole chunks, leaving the context
 * unread for the next chunk. Consumed floats stay in front of the head until an append needs their
 * space.
 */
#include "Norvox/Diarization/LSEEND/StreamingChunkQueue.hpp"

#include <algorithm>

namespace norvox {

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride_(stride), contextFloats_((leftContextLength + rightContextLength) * stride),
      chunkFloats_(chunkLength * stride), paddedChunkFloats_(chunkFloats_ + contextFloats_),
      leftContextFloats_(leftContextLength * stride) {
    buffer_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(2 * paddedChunkFloats_, leftContextFloats_)));
    buffer_.assign(static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

// Moves the unread floats to the front, which invalidates spans handed out earlier. If the space
// gained is still too small, the insert that follows grows the buffer.
void StreamingChunkQueue::makeRoom(std::size_t count) {
    if (buffer_.size() + count > buffer_.capacity() && head_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
        head_ = 0;
    }
}

void StreamingChunkQueue::append(std::span<const float> values) {
    makeRoom(values.size());
    buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::append(float value, std::int64_t count) {
    // Must precede the cast, which would turn a negative count into a huge size.
    if (count <= 0) return;
    makeRoom(static_cast<std::size_t>(count));
    buffer_.insert(buffer_.end(), static_cast<std::size_t>(count), value);
}

// With less than the context unread the difference is negative, so the maximum keeps the count at
// zero. The chunk size must not be zero.
std::int64_t StreamingChunkQueue::readyChunks() const {
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats_) / chunkFloats_);
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (unreadFloats() < paddedChunkFloats_) return std::nullopt;
    std::span<const float> chunk(buffer_.data() + head_, static_cast<std::size_t>(paddedChunkFloats_));
    head_ += chunkFloats_;
    return chunk;
}

// With chunks of 4 floats, 1 of context on each side and 11 unread, (11 - 2) / 4 gives 2 chunks:
// the span covers 10 floats, the head moves by 8 and 3 stay unread.
std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (unreadFloats() < paddedChunkFloats_) return std::nullopt;
    const auto chunks = (unreadFloats() - contextFloats_) / chunkFloats_;
    std::span<const float> all(buffer_.data() + head_,
                               static_cast<std::size_t>(chunks * chunkFloats_ + contextFloats_));
    head_ += chunks * chunkFloats_;
    return all;
}

void StreamingChunkQueue::reset() {
    head_ = 0;
    buffer_.clear();
    buffer_.assign(static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

} // namespace norvox
