#pragma once

#include "Norvox/Diarization/DiarizationResult.hpp"
#include "Norvox/Diarization/DiarizerConfig.hpp"
#include "Norvox/Diarization/DiarizerModels.hpp"
#include "Norvox/Diarization/EmbeddingExtractor.hpp"
#include "Norvox/Diarization/SegmentationProcessor.hpp"
#include "Norvox/Diarization/Speaker.hpp"
#include "Norvox/Diarization/SpeakerManager.hpp"
#include "Norvox/Foundation/Audio/AudioValidationResult.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/dispatch/Clock.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// The chunked speaker diarizer: cuts 16 kHz mono audio into whole-second chunks (10 s without
// overlap by default), segments each chunk into three local speaker slots, embeds every slot and
// matches the active ones against its speaker database, which persists across chunks and calls,
// and turns the matched slots' frame activity into segments with global speaker identifiers.
// Thread safety: none; one caller at a time (a run mutates the speaker database).
class DiarizerManager {
public:
    using ProgressCallback = std::function<void(double fraction)>;

    // The segmentation frame grid: 991-sample frames every 270 samples at 16 kHz.
    static constexpr double frameDuration = 0.0619375;         // seconds
    static constexpr double frameStep = 0.016875;              // seconds
    static constexpr int modelSampleRate = 16000;              // Hz
    static constexpr std::int64_t segmentationWindow = 160000; // samples

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultValue(),
                             const platform::dispatch::Clock& clock = platform::dispatch::Clock::system());

    const DiarizerConfig& config() const { return config_; }
    bool isAvailable() const { return models_.has_value(); }
    // The loaded segmentation model; null without models.
    std::shared_ptr<const platform::coreml::MLModel> segmentationModel() const;

    // Makes an embedding extractor over the models' embedding model and keeps the models,
    // replacing earlier ones; the speaker database is not touched.
    void initialize(DiarizerModels models);
    // Drops the models; the extractor and the speaker database stay.
    void cleanup();

    // The extractor made by initialize(); callers may replace it.
    const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const { return embeddingExtractor_; }
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor);
    // The speaker database; callers may read, edit or replace it.
    SpeakerManager& speakerManager() { return speakerManager_; }
    const SpeakerManager& speakerManager() const { return speakerManager_; }

    bool validateEmbedding(std::span<const float> embedding) const;
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    // Seeds the database, skipping identifiers it has and keeping permanent speakers.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One embedding for a whole clip (not padded, not normalised), with one all-ones mask.
    // Throws DiarizerError: notInitialized; processingFailed when the model does not declare a
    // positive frame count; embeddingExtractionFailed.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

    // Diarizes the samples; every time is shifted by atTime (seconds). The progress callback gets
    // the fraction done after each chunk and a final 1.0. Throws DiarizerError: notInitialized;
    // invalidAudioData for a rate other than 16000 Hz; processingFailed, before the first chunk,
    // for chunk settings without a positive step; and the stages' errors, which end the run.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, int sampleRate = modelSampleRate,
                                                 double atTime = 0, const ProgressCallback& progressHandler = {});

private:
    struct Chunking {
        std::int64_t chunkSize; // samples
        std::int64_t step;      // samples, above 0
    };
    // Wall-clock seconds of one chunk's stages.
    struct ChunkTimings {
        double segmentation = 0;
        double embedding = 0;
        double assignment = 0;
    };
    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        ChunkTimings timings;
    };
    using Activity = std::vector<std::vector<float>>; // [frame][slot]

    Chunking chunking(int sampleRate) const;
    ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                const DiarizerModels& models, std::int64_t chunkSize,
                                                std::vector<float>& chunkBuffer);
    static std::vector<float> calculateSpeakerActivities(const Activity& activity);
    std::vector<TimedSpeakerSegment> createTimedSegments(const Activity& activity, double windowStart,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& activities) const;

    AppLogger logger_;
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    SpeakerManager speakerManager_;
};

} // namespace norvox
