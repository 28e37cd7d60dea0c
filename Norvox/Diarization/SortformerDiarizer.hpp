#pragma once

#include "Norvox/Diarization/Diarizer.hpp"
#include "Norvox/Diarization/DiarizerChunkResult.hpp"
#include "Norvox/Diarization/DiarizerTimeline.hpp"
#include "Norvox/Diarization/DiarizerTimelineConfig.hpp"
#include "Norvox/Diarization/SortformerConfig.hpp"
#include "Norvox/Diarization/SortformerModels.hpp"
#include "Norvox/Diarization/SortformerStateUpdater.hpp"
#include "Norvox/Diarization/SortformerStreamingState.hpp"
#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/core/CancellationToken.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// Live speaker diarization with the streaming Sortformer model (numSpeakers slots). Audio comes
// in pieces of any length and is turned into log-mel frames as soon as each 400-sample window
// is complete; process() cuts chunks of chunkLen model frames (8 mel frames each) with their
// left and right context, runs the model once per chunk with the speaker cache and FIFO of the
// streaming state, updates that state and hands the chunk's core (finalized) and right context
// (tentative) to the timeline. The same object diarizes a whole recording (processComplete) and
// enrolls named speakers (enrollSpeaker), in SortformerDiarizer+Complete.cpp.
//
// Thread-safe: one lock (not re-entrant) is held for the whole of every operation but model
// loading and the resampling of the array forms; the timeline's own lock is taken only inside
// it. The progress callback of processComplete runs on the caller's thread while that lock is
// held: it must not call back into the diarizer, which would deadlock. Readers may use the
// timeline from any thread through its own operations.
class SortformerDiarizer : public Diarizer {
public:
    // The timeline takes timelineConfig with numSpeakers replaced by config's; its frame duration
    // stays the caller's. `cancellation` stops the chunk loops with CancellationError.
    SortformerDiarizer(const SortformerConfig& config, const DiarizerTimelineConfig& timelineConfig,
                       platform::CancellationToken cancellation = platform::CancellationToken::none());
    SortformerDiarizer(const SortformerDiarizer&) = delete;
    SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

    // Loads the model (outside the lock), then installs it as initialize(models) does.
    void initialize(const std::filesystem::path& mainModelPath,
                    std::optional<platform::coreml::MLComputeUnits> computeUnits = std::nullopt);
    // Installs loaded models: a fresh state and empty buffers and timeline, speakers included.
    // A model exported with another streaming geometry is logged as an error and installed.
    void initialize(SortformerModels models);

    const SortformerConfig& config() const { return config_; }
    SortformerStreamingState state() const; // a copy

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return config_.sampleRate; }
    std::optional<double> modelFrameHz() const override;
    std::optional<std::int64_t> numSpeakers() const override { return config_.numSpeakers; }
    DiarizerTimeline& timeline() override { return timeline_; }

    // Appends samples already at config().sampleRate; accepted without models too.
    void addAudio(std::span<const float> samples);
    // Resamples from sourceSampleRate (none: already at the target rate) outside the lock, then
    // appends. Audio after finalizeSession() is dropped with one warning until reset().
    void addAudio(std::span<const float> samples, std::optional<std::int64_t> sourceSampleRate) override;
    // Runs every chunk the buffered audio allows and adds them to the timeline as one chunk;
    // none when no chunk was ready. SortformerError(notInitialized) without models.
    std::optional<DiarizerTimelineUpdate> process() override;
    // Appends and processes under one hold of the lock (resampling included).
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<std::int64_t> sourceSampleRate) override;
    DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<std::int64_t> sourceSampleRate,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback) override;
    DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback) override;
    // A fresh state and empty buffers and timeline; the models stay.
    void reset() override;
    // Drops the models and empties state, buffers and timeline.
    void cleanup() override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                   std::optional<std::int64_t> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    // Pads the end of the audio, runs every chunk that now has its full right context, makes the
    // last right context final and finalizes the timeline. Mel frames beyond that right context
    // get no prediction. None on a second call until reset().
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    // The steps below run with lock_ held.
    void resetMelStreamLocked();
    void resetBuffersLocked(bool keepingSpeakers);
    void installLocked(SortformerModels models);
    void appendLocked(std::span<const float> samples);
    void warnDroppedAudioLocked();
    void preprocessAudioToFeaturesLocked();
    void emitMelFramesLocked(std::int64_t count);
    void padAndEmitRemainingMelLocked();
    // The next chunk's features and valid frame count; none until its right context is there.
    std::optional<std::pair<std::vector<float>, std::int64_t>> getNextChunkFeaturesLocked();
    // One model call and state update; the chunk's confirmed and tentative predictions.
    StreamingUpdateResult runChunkLocked(std::span<const float> features, std::int64_t length, std::int64_t leftContext,
                                         std::int64_t rightContext);
    std::optional<DiarizerChunkResult> makeStreamingChunkLocked();
    std::optional<DiarizerTimelineUpdate> processLocked();
    const SortformerModels& requireModelsLocked() const;

    std::vector<float> normalizeSamples(std::span<const float> samples,
                                        std::optional<std::int64_t> sourceSampleRate) const;
    void validateConfigMatch(const SortformerModels& models) const;

    DiarizerTimeline& processCompleteResampled(std::vector<float> audio, std::optional<bool> keepingEnrolledSpeakers,
                                               bool finalizeOnCompletion, const ProgressCallback& progressCallback);
    std::shared_ptr<DiarizerSpeaker> enrollLocked(std::vector<float> audio, const std::optional<std::string>& name,
                                                  bool overwritingAssignedSpeakerName);

    mutable std::mutex lock_; // guards every field below that changes
    DiarizerTimeline timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;  // finalized model frames handed to the timeline
    std::int64_t realSamplesReceived_ = 0; // real samples appended since the last mel-stream reset
    bool finalized_ = false;               // finalizeSession() has run
    const SortformerConfig config_;
    const AppLogger logger_;
    const SortformerStateUpdater stateUpdater_;
    const platform::CancellationToken cancellation_;
    std::optional<SortformerModels> models_;
    AudioMelSpectrogram melSpectrogram_;
    std::vector<float> audioBuffer_; // samples not yet framed, from the left padding on
    float lastAudioSample_ = 0;      // the sample before audioBuffer_[0], for pre-emphasis
    std::int64_t melFramesEmitted_ = 0;
    bool melInputExhausted_ = false; // the end was padded; further audio is dropped
    bool warnedDroppedAudio_ = false;
    std::vector<float> featureBuffer_;    // mel frames awaiting chunking, frame-major
    std::int64_t startFeat_ = 0;          // frame of featureBuffer_ where the next core starts
    std::int64_t diarizerChunkIndex_ = 0; // chunks run since the last buffer reset
};

} // namespace norvox
