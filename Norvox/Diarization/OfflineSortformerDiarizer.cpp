/*
 * Turns a whole recording into one speaker timeline by running a fixed-size model over overlapping
 * windows and merging their outputs. Audio is resampled to the model's rate if needed, converted
 * to mel features and handed to stitchWindows, whose frame-by-speaker probabilities become the
 * timeline. Models must be installed through one of the initialize calls before processComplete.
 * The lock covers the installed models and the whole run, because the windows share the input
 * arrays inside OfflineSortformerModels.
 */
#include "Norvox/Diarization/OfflineSortformerDiarizer.hpp"

#include "Norvox/Diarization/SortformerError.hpp"
#include "Norvox/Diarization/SortformerMelOptions.hpp"
#include "Norvox/Diarization/SortformerSpeakerStitcher.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"

#include <algorithm>
#include <numeric>

namespace norvox {

OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : logger_("OfflineSortformerDiarizer"), config_(config),
      timelineConfig_(timelineConfig.value_or(
          DiarizerTimelineConfig::defaultValue(config.numSpeakers, config.frameDurationSeconds()))),
      melSpectrogram_(sortformerMelOptions()) {}

bool OfflineSortformerDiarizer::isAvailable() const {
    const std::lock_guard guard(lock_);
    return models_.has_value();
}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath,
                                           platform::coreml::MLComputeUnits computeUnits) {
    initialize(OfflineSortformerModels::load(config_, modelPath, computeUnits));
}

void OfflineSortformerDiarizer::initializeFromHub(platform::coreml::MLComputeUnits computeUnits,
                                                  ModelLoadOptions options) {
    initialize(OfflineSortformerModels::loadFromHub(config_, std::nullopt, computeUnits, std::move(options)));
}

// Both loading variants end here. Emplacing destroys the models held before, so the lock is needed
// to keep them alive until a run that uses them has ended.
void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    const std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
}

// Takes no lock itself: the overload it calls locks the same non-recursive mutex, so locking here
// as well would deadlock. Reading config_ without the lock is fine because no method changes it
// after construction.
std::unique_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFile) {
    const auto samples = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFile);
    return processComplete(samples);
}

std::unique_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate) {
    const std::lock_guard guard(lock_);
    // Tested before the empty-audio return below, so a call without models throws even when there
    // is nothing to process.
    if (!models_) throw SortformerError::notInitialized();
    const auto rate = static_cast<double>(config_.sampleRate);
    // Declared outside the branch because samples becomes a view of it and is read until the
    // features are computed.
    std::vector<float> resampled;
    if (sourceSampleRate && *sourceSampleRate != rate && !samples.empty()) {
        resampled = AudioConverter(rate).resampleWithAVAudio(samples, *sourceSampleRate, rate);
        samples = resampled;
    }
    // Placed after the resampling, so a conversion that yields no samples ends here too.
    if (samples.empty()) return std::make_unique<DiarizerTimeline>(timelineConfig_);
    const auto features =
        melSpectrogram_.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    auto predictions = stitchWindows(*models_, features.mel, features.melLength);
    return std::make_unique<DiarizerTimeline>(std::move(predictions), timelineConfig_, true);
}

std::vector<float> OfflineSortformerDiarizer::stitchWindows(OfflineSortformerModels& models,
                                                            const std::vector<float>& melTimeMajor,
                                                            std::int64_t melFrames) {
    const auto width = config_.windowOutputFrames, s = config_.subsamplingFactor, n = config_.numSpeakers;
    const auto bands = config_.melFeatures, windowMel = config_.windowMelFrames;
    // Limits the overlap to 383 at most, which keeps the hop at one output frame or more and the
    // loop advancing. A negative overlap becomes 0 shared frames, so windows then lie end to end.
    const auto overlap = std::min(width - 1, config_.overlapOutputFrames);
    const auto shared = std::max<std::int64_t>(0, overlap);
    // In mel frames: with 100 shared frames, (384 - 100) * 8 = 2272. Being a multiple of the
    // subsampling factor, it makes every window start on a whole output frame, so first / s below
    // is exact.
    const auto hop = (width - shared) * s;
    // Rounds up so that a partial last group of mel frames still gets an output frame: 5000 mel
    // frames give 625, 5001 give 626.
    const auto total = (melFrames + s - 1) / s; // output frames of the recording
    std::vector<float> result(static_cast<std::size_t>(total * n), 0.0f);
    std::vector<bool> written(static_cast<std::size_t>(total), false);

    std::int64_t windows = 0;
    for (std::int64_t first = 0;;) {
        // With 5000 mel frames and the default overlap, the first window has 3072 valid frames and
        // the second, starting at 2272, has 2728, which is 341 output frames.
        const auto valid = std::min(melFrames - first, windowMel);
        const auto window =
            models.runOffline(std::span(melTimeMajor).subspan(static_cast<std::size_t>(first * bands)), valid);
        const auto frames = std::min((valid + s - 1) / s, width);
        // Must precede the reads below, which index up to frames * n values of the window.
        if (static_cast<std::int64_t>(window.size()) / n < frames) {
            throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(window.size()) +
                                                   " values, fewer than the " + std::to_string(frames * n) + " of " +
                                                   std::to_string(frames) + " valid frames x " + std::to_string(n) +
                                                   " speakers");
        }
        const auto offset = first / s;
        // Maps a window's speaker column to a result column. It starts as the identity, which the
        // first window and windows without overlap keep.
        std::vector<std::int64_t> slots(static_cast<std::size_t>(n));
        std::iota(slots.begin(), slots.end(), std::int64_t{0});
        if (windows > 0 && overlap >= 1) {
            // A further window follows a full one, so at least shared * s mel frames remain for it
            // and the comparison spans the whole overlap.
            const auto compared = std::min({total - offset, frames, shared});
            if (compared >= 1) {
                slots = SortformerSpeakerStitcher::alignment(
                    std::span<const float>(result).subspan(static_cast<std::size_t>(offset * n)), window, compared, n);
            }
        }
        for (std::int64_t i = 0; i < frames && offset + i < total; ++i) {
            const auto frame = static_cast<std::size_t>(offset + i);
            for (std::int64_t j = 0; j < n; ++j) {
                auto& value = result[frame * static_cast<std::size_t>(n) + static_cast<std::size_t>(slots[j])];
                const float predicted = window[static_cast<std::size_t>(i * n + j)];
                // The first window to reach a frame sets it and later ones average with it. When
                // more than half a window is shared, a third window can reach the same frame, and
                // the newest value then weighs one half: ((a + b) / 2 + c) / 2.
                value = written[frame] ? (value + predicted) * 0.5f : predicted;
            }
            // Set after all speakers of the frame, since setting it inside the inner loop would
            // average the remaining speakers with the initial zeros.
            written[frame] = true;
        }
        ++windows;
        // A window that was not full has reached the end. A recording of exactly 3072 mel frames
        // passes this test and gets a second window of 800.
        if (melFrames - first < windowMel) break;
        first += hop;
        // Matters without overlap: when the recording ends exactly at a window's end, no mel
        // frames are left for another one.
        if (first >= melFrames) break;
    }
    logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " + std::to_string(total) +
                 " frames");
    return result;
}

} // namespace norvox
