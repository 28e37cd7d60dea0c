#pragma once

#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Audio/AudioStreamChunkingStrategy.hpp"
#include "Norvox/Foundation/Audio/AudioStreamStartupStrategy.hpp"
#include "platform/dispatch/Queue.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <vector>

namespace norvox {

// Cuts a live, open-ended flow of audio into fixed-length, possibly overlapping chunks. Writes
// (optionally stamped with the stream time of the block's end) are converted to mono Float32
// at the stream's rate and kept in a bounded buffer allocated once; each chunk comes out with
// the stream time of its first sample, through a bound callback or on request.
//
// Thread safety: all state is behind a reader-writer lock; reads take it shared, every
// mutation exclusively. Callbacks run outside the lock, on the writer's thread (bind) or on a
// queue (bindAsync), so a callback may itself read from or write to the stream.
class AudioStream {
public:
    struct Options {
        double chunkDuration = 1.0;                     // seconds per full chunk
        std::optional<double> chunkSkip = std::nullopt; // seconds between chunk starts; absent: chunkDuration
        double streamStartTime = 0;                     // stream time of the first sample, seconds
        AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip;
        AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk;
        double sampleRate = 16000;                                  // Hz
        std::optional<double> bufferCapacitySeconds = std::nullopt; // absent: chunkDuration + chunkSkip
    };
    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime; // seconds
    };
    // May throw; the error ends the write that delivered the chunk.
    using Callback = std::function<void(std::vector<float> samples, double chunkStartTime)>;

    // Throws AudioStreamError: invalidChunkDuration (a chunk of less than one sample),
    // invalidChunkSkip (a hop below one sample or above the chunk), bufferTooSmall (capacity
    // below one chunk), checked in this order.
    AudioStream() : AudioStream(Options{}) {}
    explicit AudioStream(const Options& options);
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    bool hasNewChunk() const;

    void bind(Callback callback);
    // The chunk copied into another growable container of floats before each call.
    template <typename Container> void bind(std::function<void(Container, double)> callback) {
        bind(Callback([callback = std::move(callback)](std::vector<float> samples, double start) {
            callback(Container(samples.begin(), samples.end()), start);
        }));
    }
    // Each chunk is posted to `queue`, which calls `callback`; chunks may then be processed
    // concurrently and in any order. The queue must outlive the binding.
    void bindAsync(std::function<void(std::vector<float>, double)> callback,
                   platform::dispatch::Queue& queue = platform::dispatch::globalQueue());
    void unbind();

    // Conversion errors (AudioConverterError) and callback errors propagate. `atTime` is the
    // stream time of the end of the block, in seconds. An empty block is ignored.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    void write(const platform::audio::PCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
    void write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

    std::optional<Chunk> readChunkIfAvailable();
    // Passes the next chunk (as a Container) and its start time to `body` and returns its
    // result; nothing when no chunk is ready (false for a body without result).
    template <typename Container = std::vector<float>, typename Body> auto withChunkIfAvailable(Body&& body) {
        using Result = std::invoke_result_t<Body, Container, double>;
        auto next = readChunkIfAvailable();
        if constexpr (std::is_void_v<Result>) {
            if (!next) return false;
            body(Container(next->chunk.begin(), next->chunk.end()), next->chunkStartTime);
            return true;
        } else {
            if (!next) return std::optional<Result>();
            return std::optional<Result>(body(Container(next->chunk.begin(), next->chunk.end()), next->chunkStartTime));
        }
    }

private:
    bool hasNewChunkLocked() const { return writeIndex_ >= temporaryChunkSize_; }
    std::shared_ptr<const Callback> callbackSnapshot() const;
    void deliver();
    void append(std::span<const float> samples, std::optional<double> atTime);
    std::int64_t targetSize() const;
    // Makes room for k samples below `cap`, keeping at most `target`; returns how many of the
    // k samples are to be added (the newest ones).
    std::int64_t makeRoom(std::int64_t k, std::int64_t cap, std::int64_t target);
    void forget(std::int64_t k);
    std::optional<Chunk> takeChunkLocked();

    double sampleRate_;
    double chunkDuration_;
    double chunkSkip_;
    std::int64_t chunkSize_;
    std::int64_t skipSize_;
    AudioStreamChunkingStrategy chunkingStrategy_;
    std::int64_t capacity_;
    AudioConverter converter_;

    mutable std::shared_mutex mutex_; // guards everything below
    std::int64_t writeIndex_ = 0;
    std::shared_ptr<const Callback> callback_;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
};

} // namespace norvox
