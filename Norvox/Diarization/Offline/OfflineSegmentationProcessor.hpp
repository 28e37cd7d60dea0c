#pragma once

#include "Norvox/Diarization/Offline/OfflineDiarizerConfig.hpp"
#include "Norvox/Diarization/Offline/SegmentationChunk.hpp"
#include "Norvox/Diarization/Offline/SegmentationChunkContinuation.hpp"
#include "Norvox/Diarization/Offline/SegmentationOutput.hpp"
#include "Norvox/Diarization/Signposter.hpp"
#include "Norvox/Foundation/Audio/AudioSampleSource.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryOptimizer.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLModel.hpp"

#include <array>
#include <cstdint>
#include <functional>

namespace norvox {

// The first stage of the whole-file diarizer: slides a window over the recording (10 s every
// 2 s by default), runs the segmentation model on up to 32 windows per prediction and turns each
// frame's powerset scores into log-probabilities and the activity of three local speakers. Each
// decoded window can be handed on at once, so the embedding stage starts before segmentation
// ends. Consecutive windows share their overlap: only the new samples are read.
// Thread safety: one run at a time per processor (its pooled input arrays serve every run).
class OfflineSegmentationProcessor {
public:
    using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

    static constexpr std::int64_t batchLimit = 32;  // windows per prediction
    static constexpr std::int64_t speakerCount = 3; // local speakers
    // The local speakers of each of the eight powerset classes.
    static constexpr std::array<std::array<bool, speakerCount>, 8> powerset{{
        {false, false, false},
        {true, false, false},
        {false, true, false},
        {false, false, true},
        {true, true, false},
        {true, false, true},
        {false, true, true},
        {true, true, true},
    }};

    // Each model prediction is marked as the interval "Segmentation Model Prediction".
    explicit OfflineSegmentationProcessor(Signposter signposter = {});

    // Segments the whole source; the handler, when given, gets every window in order right after
    // it is decoded until it answers stop. Throws OfflineDiarizationError: noSpeechDetected for an
    // empty source, invalidConfiguration for a window under one sample, processingFailed for an
    // output it cannot read (naming it); CancellationError; source, allocation and prediction
    // errors pass through. A failing warm-up prediction is logged and skipped.
    SegmentationOutput process(const AudioSampleSource& audioSource, const platform::coreml::MLModel& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                               const platform::CancellationToken& cancellation = platform::CancellationToken::none());

private:
    void warmUp(const platform::coreml::MLModel& model, std::int64_t windowSamples);

    AppLogger logger_;
    Signposter signposter_;
    ANEMemoryOptimizer memoryOptimizer_;
};

} // namespace norvox
