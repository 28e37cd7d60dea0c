#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// A float buffer with a read head that hands out fixed-size chunks with their left and right
// context, so consecutive chunks overlap by exactly the context. Items are `stride` floats wide
// (1 for audio samples, the band count for mel frames); every count here is in floats. The
// consumed prefix is dropped only when an append would otherwise grow the buffer. A value type
// (copies are independent); not guarded.
class StreamingChunkQueue {
public:
    // Lengths in items. The buffer starts with the left context as zeros and room for two padded
    // chunks.
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                        std::int64_t stride);

    void append(std::span<const float> values);
    void append(float value, std::int64_t count);

    // The next padded chunk; the head moves by one chunk, so its right context starts the next.
    // None (and no change) while fewer than paddedChunkFloats() floats are unread. The span is
    // valid until the queue changes.
    std::optional<std::span<const float>> popNextChunk();
    // Every whole chunk at once with the context around them; the head moves past the chunks.
    std::optional<std::span<const float>> popAllChunks();
    // Back to the state after construction (capacity kept).
    void reset();

    std::int64_t stride() const { return stride_; }
    std::int64_t contextFloats() const { return contextFloats_; }
    std::int64_t chunkFloats() const { return chunkFloats_; }
    std::int64_t paddedChunkFloats() const { return paddedChunkFloats_; }
    std::int64_t head() const { return head_; }
    std::int64_t unreadFloats() const { return static_cast<std::int64_t>(buffer_.size()) - head_; }
    // Whole chunks waiting: max(0, (unread - context) / chunk).
    std::int64_t readyChunks() const;
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats_; }
    // No floats at all, consumed ones included.
    bool isEmpty() const { return buffer_.empty(); }

    friend bool operator==(const StreamingChunkQueue&, const StreamingChunkQueue&) = default;

private:
    void makeRoom(std::size_t count);

    std::int64_t stride_;
    std::int64_t contextFloats_;
    std::int64_t chunkFloats_;
    std::int64_t paddedChunkFloats_;
    std::int64_t leftContextFloats_;
    std::int64_t head_ = 0;
    std::vector<float> buffer_;
};

} // namespace norvox
