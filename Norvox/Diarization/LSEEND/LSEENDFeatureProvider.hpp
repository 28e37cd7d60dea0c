#pragma once

#include "Norvox/Diarization/LSEEND/LSEENDInput.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDMetadata.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDState.hpp"
#include "Norvox/Diarization/LSEEND/StreamingChunkQueue.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// The streaming front end of the LS-EEND diarizer: takes audio in pieces of any length and rate,
// converts it to the model's rate, computes base-10 log-mel frames with a running mean
// normalisation and hands out one filled LSEENDInput per model chunk (the chunk's frames with
// their context, the window of the validity mask, the warm-up count). It finishes a stream by
// feeding silence, and takes snapshots of its whole state for rollback.
// Thread-safe: every operation holds the provider's lock for its whole duration (a file is read
// before it is taken). The input emitNextChunk() hands out is the provider's own: its caller
// runs the prediction on it before the next call that emits or rolls back.
class LSEENDFeatureProvider {
public:
    // Everything a rollback restores. Move-only: it owns a deep copy of the model state.
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;
    };

    // A fresh stream, or the one the snapshot holds. Allocation failures throw ANEMemoryError.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                   std::optional<Snapshot> restoringFrom = std::nullopt);

    // Appends samples; with a source rate other than the model's they are resampled first (an
    // empty array with a rate appends nothing; a rate outside AudioSampleRateRange or a failed
    // conversion throws AudioConverterError and appends nothing). Eagerly, features are computed
    // at once; otherwise by the next emitNextChunk().
    void enqueueAudio(std::span<const float> samples, std::optional<double> sourceSampleRate, bool eagerPreprocessing);
    // Reads and converts the whole file, appends it and computes its features; returns the
    // samples appended.
    std::int64_t enqueueAudioFile(const std::filesystem::path& path);
    // Appends the closing silence: enough to carry the last real frames through the mel context
    // and the convolution delay, rounded up to whole audio chunks. With flush, features follow.
    void drainRightContextWithSilence(bool flush);
    // The input filled with the next chunk, or null when no whole chunk is ready.
    LSEENDInput* emitNextChunk();

    Snapshot takeSnapshot() const;
    // Restores queues, normalisation and mask window; the model state too unless keepingState.
    void rollback(Snapshot snapshot, bool keepingState);
    void reset();

    // Whole mel chunks waiting.
    std::int64_t readyChunks() const;

private:
    void processAudioQueue();

    const LSEENDMetadata metadata_;
    mutable std::mutex lock_; // guards everything below
    AudioMelSpectrogram melSpectrogram_;
    AudioConverter converter_;
    LSEENDInput input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    std::vector<float> decoderMask_; // convDelay zeros, then chunkSize ones
    std::int64_t flushSampleCount_;  // silence appended when a stream is drained
};

} // namespace norvox
