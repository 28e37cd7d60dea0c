#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// A bounded ring of samples: one producer appends, consumers take chunks from the oldest end.
// When an append does not fit, the oldest samples are dropped (with a warning) so the newest
// always stay. Remembers the sample range and time of the last chunks taken. Every operation
// is serialised by one lock, so any thread may call any of them.
class AudioBuffer {
public:
    struct ChunkInfo {
        std::int64_t startSample; // index since creation or clear() of the chunk's first sample
        std::int64_t endSample;   // one past its last sample
        std::chrono::system_clock::time_point timestamp;
    };
    static constexpr std::size_t processedChunkHistory = 100; // ChunkInfo entries kept

    explicit AudioBuffer(int capacity);

    void append(std::span<const float> samples);
    // `size` samples, oldest first, or nothing when fewer are buffered (or size < 1).
    std::optional<std::vector<float>> getChunk(int size);
    // As getChunk; with `allowPartial`, fewer than requested (but at least one) are taken too.
    std::optional<std::vector<float>> getChunkWithPartial(int requestedSize, bool allowPartial);
    std::vector<float> peekAvailable() const;
    int availableSamples() const;
    void clear();
    // Buffered samples / capacity (0 for a zero capacity).
    float utilization() const;
    std::vector<ChunkInfo> processedChunks() const;

private:
    std::vector<float> takeLocked(int count);
    std::vector<float> peekLocked(int count) const;

    AppLogger logger_;
    mutable std::mutex mutex_; // guards everything below
    std::vector<float> buffer_;
    int capacity_;
    int writePosition_ = 0;
    int readPosition_ = 0;
    int count_ = 0;
    std::int64_t taken_ = 0; // samples taken or dropped since creation or clear(): the index of the oldest
    std::deque<ChunkInfo> processedChunks_;
};

} // namespace norvox
