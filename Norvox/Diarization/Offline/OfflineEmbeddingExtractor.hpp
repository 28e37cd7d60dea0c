#pragma once

#include "Norvox/Diarization/Offline/OfflineDiarizerConfig.hpp"
#include "Norvox/Diarization/Offline/PLDATransform.hpp"
#include "Norvox/Diarization/Offline/SegmentationChunk.hpp"
#include "Norvox/Diarization/Offline/SegmentationOutput.hpp"
#include "Norvox/Diarization/Offline/TimedEmbedding.hpp"
#include "Norvox/Foundation/Audio/AudioSampleSource.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryOptimizer.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/dispatch/Channel.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// The second stage of the whole-file diarizer: per segmentation chunk it reads the chunk's audio
// window, turns it into filter-bank features (up to B windows per batch prediction), runs the
// embedding model once per local speaker whose mask passes the activity tests, and projects the
// embeddings to PLDA features (B at a time). Results come in chunk order and, within a chunk, in
// speaker order. Input shapes are taken from the models' declarations.
// Thread safety: one run at a time per extractor (its pooled mask and window buffers serve every
// run).
class OfflineEmbeddingExtractor {
public:
    // Refuses models lacking a feature the pipeline needs: OfflineDiarizationError(modelNotLoaded)
    // with the missing feature's message, which is also logged.
    OfflineEmbeddingExtractor(std::shared_ptr<const platform::coreml::MLModel> fbankModel,
                              std::shared_ptr<const platform::coreml::MLModel> embeddingModel,
                              PLDATransform pldaTransform, OfflineDiarizerConfig config);

    // Consumes the chunks until the channel ends. Throws the channel's error, CancellationError,
    // source, allocation, prediction and PLDA errors, and OfflineDiarizationError(processingFailed)
    // for mismatched batch results, missing outputs and weight rows of unequal length.
    std::vector<TimedEmbedding>
    extractEmbeddings(const AudioSampleSource& audioSource,
                      platform::dispatch::Channel<SegmentationChunk>& segmentationStream,
                      const platform::CancellationToken& cancellation = platform::CancellationToken::none());
    // The chunks of a whole segmentation, one at a time (a missing offset is window duration × index).
    std::vector<TimedEmbedding>
    extractEmbeddings(const AudioSampleSource& audioSource, const SegmentationOutput& segmentation,
                      const platform::CancellationToken& cancellation = platform::CancellationToken::none());
    // The same for samples held in memory.
    std::vector<TimedEmbedding>
    extractEmbeddings(std::vector<float> audio, const SegmentationOutput& segmentation,
                      const platform::CancellationToken& cancellation = platform::CancellationToken::none());

    // The raw embedding (no PLDA) of one span, repeated to fill a window. Throws
    // OfflineDiarizationError(processingFailed) for an empty span; source and model errors pass
    // through.
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds);

    std::int64_t modelBatchLimit() const { return modelBatchLimit_; }
    std::int64_t weightFrameCount() const { return weightFrameCount_; }

private:
    struct Run;
    using MLMultiArray = platform::coreml::MLMultiArray;

    // One run: the warm-up, then `feed` hands the run its chunks, then the last batches.
    std::vector<TimedEmbedding> extract(const AudioSampleSource& audioSource,
                                        const platform::CancellationToken& cancellation,
                                        const std::function<void(Run&)>& feed);

    // A zeroed input holding the samples; with a batch slot the slot's pooled array, else a new one.
    std::shared_ptr<MLMultiArray> prepareFbankInput(std::span<const float> samples,
                                                    std::optional<std::size_t> batchSlot = std::nullopt);
    std::shared_ptr<MLMultiArray> prepareWeightsInput(std::span<const float> weights);
    std::vector<std::shared_ptr<MLMultiArray>>
    runFbankBatch(const std::vector<std::shared_ptr<MLMultiArray>>& inputs) const;
    std::shared_ptr<MLMultiArray> runFbankModel(const std::shared_ptr<MLMultiArray>& input) const;
    std::vector<float> runEmbeddingModel(const std::shared_ptr<MLMultiArray>& features,
                                         const std::shared_ptr<MLMultiArray>& weights) const;
    static void recenterOnSignal(MLMultiArray& features, const MLMultiArray& audio);
    void performEmbeddingWarmup();

    std::shared_ptr<const platform::coreml::MLModel> fbankModel_;
    std::shared_ptr<const platform::coreml::MLModel> embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_;
    ANEMemoryOptimizer memoryOptimizer_;
    MLMultiArray::Shape fbankInputShape_;
    MLMultiArray::Shape weightInputShape_;
    std::int64_t audioSampleCount_ = 1;
    std::int64_t weightFrameCount_ = 1;
    std::int64_t modelBatchLimit_ = 1;
    std::int64_t windowSamples_ = 1;
};

} // namespace norvox
