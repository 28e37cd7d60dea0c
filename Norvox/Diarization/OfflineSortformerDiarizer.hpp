#pragma once

#include "Norvox/Diarization/DiarizerTimeline.hpp"
#include "Norvox/Diarization/DiarizerTimelineConfig.hpp"
#include "Norvox/Diarization/OfflineSortformerConfig.hpp"
#include "Norvox/Diarization/OfflineSortformerModels.hpp"
#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelLoadOptions.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace norvox {

// Who spoke when in a complete recording, with the whole-file Sortformer model: the recording's
// log-mel features run through the model in windows of 30.72 s that advance by 22.72 s; each
// window's speaker slots are aligned to the result so far on the frames they share
// (SortformerSpeakerStitcher), overlapping frames are averaged, and the stitched probabilities
// become one finished DiarizerTimeline.
// Thread safety: one lock serialises the runs, the model installation and isAvailable; a run
// holds it from start to end (a concurrent initialization waits). Loading happens outside it.
class OfflineSortformerDiarizer {
public:
    // Without a timeline configuration: DiarizerTimelineConfig::defaultValue(4, 0.08); a given
    // one is used unchanged.
    explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
                                       std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    OfflineSortformerDiarizer(const OfflineSortformerDiarizer&) = delete;
    OfflineSortformerDiarizer& operator=(const OfflineSortformerDiarizer&) = delete;

    const OfflineSortformerConfig& config() const { return config_; }
    bool isAvailable() const;

    // Load (OfflineSortformerModels::load or loadFromHub, into the package's models folder), then
    // install; a later call replaces the models. Load errors are thrown, nothing is installed.
    void initialize(const std::filesystem::path& modelPath, platform::coreml::MLComputeUnits computeUnits);
    void initializeFromHub(platform::coreml::MLComputeUnits computeUnits, ModelLoadOptions options = {});
    void initialize(OfflineSortformerModels models);

    // The recording (at sourceSampleRate, 16 kHz when absent) as a new finished timeline; empty
    // audio gives an empty timeline that is not finalized, without a model call. Throws
    // SortformerError: notInitialized without models, inferenceFailed for a window output
    // missing or shorter than its valid frames × numSpeakers; resampling, prediction and
    // timeline errors pass through. The diarizer is unchanged by a failure.
    std::unique_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt);
    // The file read and converted to 16 kHz mono first; its errors pass through.
    std::unique_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile);

private:
    // The stitched, frame-major probabilities of the whole recording.
    std::vector<float> stitchWindows(OfflineSortformerModels& models, const std::vector<float>& melTimeMajor,
                                     std::int64_t melFrames);

    AppLogger logger_;
    OfflineSortformerConfig config_;
    DiarizerTimelineConfig timelineConfig_;
    AudioMelSpectrogram melSpectrogram_;            // used under lock_
    mutable std::mutex lock_;                       // guards models_ and every run
    std::optional<OfflineSortformerModels> models_; // absent until initialized
};

} // namespace norvox
