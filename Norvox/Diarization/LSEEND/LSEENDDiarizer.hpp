#pragma once

#include "Norvox/Diarization/Diarizer.hpp"
#include "Norvox/Diarization/DiarizerTimelineConfig.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDFeatureProvider.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDModel.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace norvox {

// A streaming Diarizer over an LS-EEND model: its front end turns audio into chunks, the model
// turns each chunk into per-frame speaker probabilities, and every chunk ready at one call goes
// to the DiarizerTimeline in a single addition. Speaker enrollment runs one person's speech
// through the model and names the slot that answered most.
// Not thread-safe: drive it from one thread at a time. Its parts lock themselves (model, front
// end, timeline), so the timeline may be read from other threads meanwhile.
class LSEENDDiarizer : public Diarizer {
public:
    // An unloaded diarizer; its timeline uses the configuration, or 1 speaker at 0.1 s frames.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // A ready diarizer over the model; the timeline takes the model's speaker count and frame
    // duration. Front-end construction errors are thrown.
    explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                            std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Loads the variant from the package's model cache (downloading it when missing) on the CPU.
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig);

    // Attaches a model and starts a fresh stream with a new timeline; on error nothing changes.
    void initialize(std::shared_ptr<LSEENDModel> model);
    // Loads the model (LSEENDModel::loadFromHuggingFace, the progress handler following the
    // download), then initialize(model).
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory,
                    platform::coreml::MLComputeUnits computeUnits, const ProgressHandler& progressHandler = {});

    bool isAvailable() const override { return model_ != nullptr; }
    std::int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
    std::optional<std::int64_t> targetSampleRate() const override;
    std::optional<double> modelFrameHz() const override;
    std::optional<std::int64_t> numSpeakers() const override;
    DiarizerTimeline& timeline() override { return *timeline_; }
    // Puts another timeline in place (its slot count must be the model's, or adding predictions
    // throws DiarizerTimelineError); a null one throws std::invalid_argument.
    void setTimeline(std::unique_ptr<DiarizerTimeline> timeline);

    // Feeds the front end (resampling from sourceSampleRate). Empty samples are ignored even
    // without a model; any others throw LSEENDError notInitialized until a model is attached.
    void addAudio(std::span<const float> samples, std::optional<std::int64_t> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<std::int64_t> sourceSampleRate) override;
    DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<std::int64_t> sourceSampleRate,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback) override;
    DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback) override;
    void reset() override;
    // Releases model and front end; the timeline keeps its contents.
    void cleanup() override;
    // An error after the stream was drained restores front end, timeline and frame counter, as
    // a refused enrollment does, and is then thrown.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                   std::optional<std::int64_t> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    // Runs every ready chunk through the model and adds all their frames to the timeline at once.
    // Recording, the warm-up follows the frames fed in this stream; otherwise the front end's.
    std::optional<DiarizerTimelineUpdate> flush(bool recordFrames, const ProgressCallback& progressCallback);
    // A whole input as a fresh stream: `enqueueInput` adds the audio.
    DiarizerTimeline& runComplete(std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                  const ProgressCallback& progressCallback, const std::function<void()>& enqueueInput);
    // The stream and the timeline start over; the timeline keeps its speakers when asked.
    void startStream(bool keepingSpeakers);
    void enqueue(std::span<const float> samples, std::optional<std::int64_t> sourceSampleRate, bool eager);
    // The enrollment steps after the snapshots; null when no slot may be named.
    std::shared_ptr<DiarizerSpeaker> enrollFromSnapshot(std::span<const float> audio,
                                                        std::optional<std::int64_t> sourceSampleRate,
                                                        const std::optional<std::string>& name,
                                                        bool overwritingAssignedSpeakerName);
    DiarizerTimelineConfig configFor(const LSEENDModel& model) const;

    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::optional<DiarizerTimelineConfig> givenConfig_; // the caller's, before the model's values
    std::unique_ptr<DiarizerTimeline> timeline_;
    std::int64_t framesFedToModel_ = 0; // output frames handed to the model in this stream
    bool finalized_ = false;
    AppLogger logger_{"LSEENDDiarizer"};
};

} // namespace norvox
