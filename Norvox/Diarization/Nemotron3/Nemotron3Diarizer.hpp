#pragma once

#include "Norvox/Diarization/Nemotron3/Nemotron3ChunkResult.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3Config.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3FeatureChunk.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3Models.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3Segment.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3StateUpdater.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3StreamingFrontend.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3StreamingState.hpp"
#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// The Nemotron 3 speaker diarizer: eight speaker slots at 10 ms resolution, streamed
// (appendAudio, processBufferedAudio, finishStream) or run over a whole recording
// (processComplete, optionally skipping chunks a speech mask marks as silent). Each chunk goes
// through the front end, one model call and the speaker-cache update; the results are its own
// chunk results, and segments() turns a probability matrix into per-speaker segments.
// Thread safety: none inside; make the calls one at a time, and do not run two diarizers over
// copies of one Nemotron3Models at once (they share its buffers).
class Nemotron3Diarizer {
public:
    // Timings of the stages of the last completed processComplete.
    struct PipelineProfile {
        double melSeconds = 0;          // whole-recording mel features
        double chunkSliceSeconds = 0;   // cutting the chunks
        double inferenceSeconds = 0;    // the model calls
        double inputPrepSeconds = 0;    // filling the model inputs
        double predictSeconds = 0;      // the predictions themselves
        double readbackSeconds = 0;     // reading the outputs
        double stateUpdateSeconds = 0;  // the speaker-cache updates
        double outputAppendSeconds = 0; // gathering the probabilities
        double totalSeconds = 0;
        std::int64_t chunkCount = 0;    // chunks run through the model
        std::int64_t skippedChunks = 0; // chunks the speech mask skipped
    };

    // A whole recording's probabilities, frame-major with numSpeakers values per 10 ms frame.
    struct CompleteResult {
        std::vector<float> probabilities;
        std::int64_t frameCount = 0;
    };

    Nemotron3Diarizer(const Nemotron3Config& config, Nemotron3Models models);

    // A fresh state and an empty, open stream; lastProfile stays.
    void reset();
    // Buffers 16 kHz mono samples. After finishStream() they are dropped (one warning) until reset().
    void appendAudio(std::span<const float> samples);
    // The results of every chunk that has become complete (core and full look-ahead).
    std::vector<Nemotron3ChunkResult> processBufferedAudio();
    // The first call closes the stream and returns every remaining chunk, the short last one
    // included, cut so the stream never yields more frames than mel frames; later calls return nothing.
    std::vector<Nemotron3ChunkResult> finishStream();
    // Resets, then diarizes `samples` at once. speechMask: one entry per 10 ms mel frame (true =
    // speech; missing entries count as silence); a chunk without speech in its core is skipped
    // (zeros, state untouched).
    CompleteResult processComplete(std::span<const float> samples,
                                   const std::optional<std::vector<bool>>& speechMask = std::nullopt);
    // Runs one chunk in the front end's form on the current state (not the stream's counters).
    Nemotron3ChunkResult step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                              std::int64_t leftOffsetMel, std::int64_t rightOffsetMel);

    // Per-speaker runs of probabilities strictly above `threshold` lasting at least
    // minDurationSeconds, sorted by start (stable: speaker order on equal starts). Throws
    // Nemotron3Error invalidState for negative counts or fewer than frameCount x numSpeakers values.
    static std::vector<Nemotron3Segment> segments(std::span<const float> probabilities, std::int64_t frameCount,
                                                  std::int64_t numSpeakers, float threshold, float frameSeconds,
                                                  float minDurationSeconds);

    const Nemotron3Config& config() const { return config_; }
    std::int64_t streamedFrameCount() const { return streamedFrameCount_; }
    const PipelineProfile& lastProfile() const { return lastProfile_; }

private:
    std::vector<Nemotron3ChunkResult> drain(bool final);
    Nemotron3ChunkResult runChunk(std::span<const float> features, std::int64_t length, std::int64_t leftOffset,
                                  std::int64_t rightOffset, PipelineProfile* profile);

    Nemotron3Config config_;
    Nemotron3Models models_;
    Nemotron3StateUpdater updater_;
    Nemotron3StreamingState state_;
    AppLogger logger_;
    Nemotron3StreamingFrontend frontend_;
    AudioMelSpectrogram wholeRecordingMel_;
    bool streamFinished_ = false;
    bool warnedAfterFinish_ = false;
    std::int64_t streamedFrameCount_ = 0;
    PipelineProfile lastProfile_;
};

} // namespace norvox
