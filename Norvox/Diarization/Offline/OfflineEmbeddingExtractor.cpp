/*
 * Turns the speaker activity masks of audio windows into timed embeddings. A Run holds the state
 * of one extraction: take queues windows, a full queue goes through the filter bank model, and
 * each usable speaker mask of a window then weights the resulting features in the embedding model.
 * The embeddings wait in a second queue until the PLDA transform completes their records, which
 * then move to the results. Because the first queue feeds the second, extract flushes the filter
 * bank batch before the PLDA batch. The input shapes and limits set by the constructor, and the
 * buffer pool, also serve embedSpan, which embeds one span without a Run.
 */
#include "Norvox/Diarization/Offline/OfflineEmbeddingExtractor.hpp"

#include "Norvox/Diarization/DiarizerArrays.hpp"
#include "Norvox/Diarization/DiarizerTiming.hpp"
#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Norvox/Diarization/Offline/SilenceAwareFbank.hpp"
#include "Norvox/Diarization/Offline/WeightInterpolation.hpp"
#include "Norvox/Foundation/Audio/ArrayAudioSampleSource.hpp"
#include "Norvox/Foundation/Logging/LogConsole.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"
#include "Norvox/Foundation/MLArray/ZeroCopyDiarizerFeatureProvider.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/coreml/MLArrayBatchProvider.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

namespace norvox {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayConstraint;
using Shape = MLMultiArray::Shape;

namespace {

using Clock = std::chrono::steady_clock;
// The constructor looks these names up in the model descriptions and refuses models without them.
// fbankOutput names both the output of the filter bank model and the matching input of the
// embedding model.
constexpr const char* fbankInput = "audio";
constexpr const char* fbankOutput = "fbank_features";
constexpr const char* weightInput = "weights";
constexpr const char* embeddingOutput = "embedding";

// Takes the last dimension as the length, or the one before it when the last is not positive,
// since such a size is treated as unknown. {1, 1, 160000} gives 160000, {1, 589, 0} gives 589, and
// {0} gives the fallback.
std::int64_t resolveElementCount(const MLMultiArrayConstraint* constraint, std::int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() > 0) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] > 0) return shape[shape.size() - 2];
    return fallback;
}

// Looks at the constraint in the same order as sanitizedShape below, so a fallback built from this
// rank has as many dimensions as the shape it repairs. The result is 0 when the constraint says
// nothing, which is why callers raise it to a minimum.
std::size_t dimensionHint(const MLMultiArrayConstraint& constraint) {
    const auto& shapes = constraint.shapeConstraint.enumeratedShapes;
    if (!shapes.empty() && !shapes.front().empty()) return shapes.front().size();
    if (!constraint.shape.empty()) return constraint.shape.size();
    return constraint.shapeConstraint.sizeRangeForDimension.size();
}

// Keeps the given rank and replaces only dimensions below 1, so the result can be allocated.
// Dimension i takes fallback[i], or the last fallback value when the fallback is shorter: {1, 0,
// 160000} with fallback {1, 1, 160000} becomes {1, 1, 160000}, and {1, 1, 1, 0} with fallback {1,
// 1, 80} ends in 80.
Shape sanitizedShape(const Shape& shape, const Shape& fallback) {
    if (shape.empty()) {
        Shape result = fallback;
        for (auto& d : result)
            d = std::max<std::int64_t>(d, 1);
        return result;
    }
    Shape result = shape;
    for (std::size_t i = 0; i < result.size(); ++i) {
        if (result[i] >= 1) continue;
        const auto replacement = i < fallback.size() ? fallback[i] : (fallback.empty() ? 1 : fallback.back());
        result[i] = std::max<std::int64_t>(replacement, 1);
    }
    return result;
}

// Prefers the first enumerated shape, then the declared shape, then the size ranges. A range
// contributes its lower bound, the smallest size it permits, unless that is below 1: lower bounds
// {1, 0, 16000} with fallback {1, 1, 160000} give {1, 1, 16000}.
Shape sanitizedShape(const MLMultiArrayConstraint& constraint, const Shape& fallback) {
    const auto& shapes = constraint.shapeConstraint.enumeratedShapes;
    if (!shapes.empty() && !shapes.front().empty()) return sanitizedShape(shapes.front(), fallback);
    if (!constraint.shape.empty()) return sanitizedShape(constraint.shape, fallback);
    const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
    if (ranges.empty()) return sanitizedShape(Shape{}, fallback);
    Shape result(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto fallbackValue = i < fallback.size() ? fallback[i] : (fallback.empty() ? 1 : fallback.back());
        result[i] = std::max<std::int64_t>(ranges[i].lowerBound >= 1 ? ranges[i].lowerBound : fallbackValue, 1);
    }
    return result;
}

// The fallback layout of an input: rank `rank`, all ones but the last dimension.
Shape fallbackShape(std::size_t rank, std::int64_t last) {
    Shape shape(rank, 1);
    shape.back() = last;
    return shape;
}

std::string joined(const Shape& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? "×" : "") + std::to_string(shape[i]);
    return text;
}

// Gives null both for an input the model does not have and for one without an array constraint, so
// callers need a single check.
const MLMultiArrayConstraint* arrayInput(const platform::coreml::MLModel& model, const char* name) {
    const auto* description = model.modelDescription().inputDescription(name);
    return description && description->multiArrayConstraint ? &*description->multiArrayConstraint : nullptr;
}

// The 0.0f start value makes std::accumulate add in float; an integer 0 would truncate the total
// after each addition.
float sum(std::span<const float> values) { return std::accumulate(values.begin(), values.end(), 0.0f); }

// Samples repeated cyclically until `length` are filled; zeros for no samples.
std::vector<float> tiledWindow(std::span<const float> samples, std::int64_t length) {
    std::vector<float> window(static_cast<std::size_t>(length), 0.0f);
    if (samples.empty()) return window;
    for (std::size_t i = 0; i < window.size(); ++i)
        window[i] = samples[i % samples.size()];
    return window;
}

} // namespace

// The state of one extraction run: pending FBank inputs and embeddings, results, counters.
struct OfflineEmbeddingExtractor::Run {
    // What processChunk needs to know about a window once its batch has run; entry i belongs to
    // pendingInputs[i].
    struct ChunkInfo {
        std::int64_t chunkIndex;
        double offset;
        double frameDuration;
        std::vector<std::vector<float>> speakerWeights;
    };
    // The mask is kept at the window's own frame count, before resampling, because reusable
    // compares it with masks in that form.
    struct Cached {
        std::vector<float> mask;
        std::vector<float> embedding;
    };

    // The run only refers to the extractor, the audio and the token, so it must not outlive them;
    // extract keeps it as a local for that reason.
    OfflineEmbeddingExtractor& extractor;
    const AudioSampleSource& source;
    const platform::CancellationToken& cancellation;
    // Allocated once at windowSamples_ and refilled for each chunk.
    std::vector<float> window;
    // pendingInputs and pendingInfos grow and are cleared together, and so do pendingEmbeddings
    // and pendingRecords. The batch steps match their outputs to these lists by index, so an entry
    // added to one list needs its partner in the other.
    std::vector<std::shared_ptr<MLMultiArray>> pendingInputs;
    std::vector<ChunkInfo> pendingInfos;
    std::vector<std::vector<float>> pendingEmbeddings;
    std::vector<TimedEmbedding> pendingRecords;
    std::vector<TimedEmbedding> results;
    // Keyed by the local speaker index of a window. It is emptied after each filter bank batch, so
    // an embedding can be reused between windows of one batch but not across batches.
    std::map<std::size_t, Cached> cache;
    // These counters and the times below feed logSummary only; no result depends on them.
    std::int64_t windowsRead = 0, fbankBatches = 0, pldaBatches = 0, slotsExamined = 0, masksGenerated = 0,
                 fallbackMasks = 0, emptyMasks = 0, reused = 0;
    double activitySum = 0;
    double fbankMs = 0, maskMs = 0, resampleMs = 0, embeddingMs = 0, pldaMs = 0;

    Run(OfflineEmbeddingExtractor& owner, const AudioSampleSource& audio, const platform::CancellationToken& token)
        : extractor(owner), source(audio), cancellation(token),
          window(static_cast<std::size_t>(owner.windowSamples_), 0.0f) {}

    // Queues the window of one chunk and runs the batch once the limit is reached. A chunk without
    // weight rows, or one that starts at or after the end of the audio, adds nothing and raises no
    // error.
    void take(const SegmentationChunk& chunk) {
        cancellation.throwIfCancelled();
        if (chunk.speakerWeights.empty()) return;
        const auto& config = extractor.config_.segmentation;
        const auto frames = static_cast<double>(chunk.speakerWeights.size());
        // Without a usable duration the window is divided evenly among its rows: 10 s over 589
        // rows gives about 0.017 s per frame.
        const double frameDuration =
            chunk.frameDuration > 0 ? chunk.frameDuration : config.windowDurationSeconds / frames;
        // A NaN or infinite offset is replaced by laying windows end to end, so chunk 3 of 10 s
        // windows starts at 30 s.
        const double offset = std::isfinite(chunk.chunkOffsetSeconds)
                                  ? chunk.chunkOffsetSeconds
                                  : config.windowDurationSeconds * static_cast<double>(chunk.chunkIndex);
        const auto total = source.sampleCount();
        // Clamped in double precision, so no offset overflows the conversion.
        const double at =
            std::clamp(std::round(offset * static_cast<double>(config.sampleRate)), 0.0, static_cast<double>(total));
        const auto start = static_cast<std::int64_t>(at);
        // The last window may be cut short. At 16000 samples per second an offset of 12.5 s starts
        // at sample 200000; with 300000 samples in total and a window of 160000, end is 300000 and
        // 100000 samples are passed on.
        const auto end = std::min(total, start + extractor.windowSamples_);
        if (end <= start) return;
        // The buffer still holds the previous chunk's samples, so it is cleared before the copy.
        // Only its first end - start samples go into the model input.
        std::fill(window.begin(), window.end(), 0.0f);
        source.copySamples(window.data(), start, extractor.windowSamples_);
        // The position in the pending batch serves as the slot number, so windows of the same
        // batch get different pooled arrays. Slots start again at 0 once the batch has run and its
        // queue is empty.
        pendingInputs.push_back(extractor.prepareFbankInput(
            std::span(window).first(static_cast<std::size_t>(end - start)), pendingInputs.size()));
        ++windowsRead;
        pendingInfos.push_back({chunk.chunkIndex, offset, frameDuration, chunk.speakerWeights});
        if (static_cast<std::int64_t>(pendingInputs.size()) >= extractor.modelBatchLimit_) runFbankBatch();
    }

    // Runs the queued windows together, then embeds their speakers in queue order. It is called
    // when the queue is full and once more by extract for the remainder, where an empty queue does
    // nothing. If a step throws, the queues stay as they are and the exception ends the whole run.
    void runFbankBatch() {
        if (pendingInputs.empty()) return;
        const auto start = Clock::now();
        const auto features = extractor.runFbankBatch(pendingInputs);
        fbankMs += DiarizerTiming::millisecondsSince(start);
        ++fbankBatches;
        // The loop below indexes features by the position in pendingInfos, so the counts must
        // match first.
        if (features.size() != pendingInfos.size()) {
            throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                            std::to_string(features.size()) + " vs " +
                                                            std::to_string(pendingInfos.size()) + ")");
        }
        for (std::size_t i = 0; i < pendingInfos.size(); ++i)
            processChunk(pendingInfos[i], features[i]);
        cache.clear();
        pendingInputs.clear();
        pendingInfos.clear();
    }

    // Rearranges the window's weights from one row per frame to one row per speaker and hands each
    // row to embedSpeaker. It reads the first row at once, so there must be at least one; take
    // ensures this by dropping chunks without rows.
    void processChunk(const ChunkInfo& info, const std::shared_ptr<MLMultiArray>& features) {
        const auto& weights = info.speakerWeights;
        const auto frames = weights.size();
        const auto speakers = weights.front().size();
        if (speakers == 0) return;
        // The memcpy below reads `speakers` floats from each row, so a shorter row would be read
        // past its end.
        for (std::size_t f = 1; f < frames; ++f) {
            if (weights[f].size() != speakers) {
                throw OfflineDiarizationError::processingFailed(
                    "speakerWeights of chunk " + std::to_string(info.chunkIndex) + " has a row of " +
                    std::to_string(weights[f].size()) + " speakers at frame " + std::to_string(f) + ", expected " +
                    std::to_string(speakers));
            }
        }
        const auto& embeddingConfig = extractor.config_.embedding;
        // The minimum duration in whole frames, rounded up and at least 1: 1 s at 0.017 s per
        // frame is 58.8, so 59 frames.
        const float minFrames =
            info.frameDuration > 0
                ? static_cast<float>(
                      std::max(1.0, std::ceil(embeddingConfig.minSegmentDurationSeconds / info.frameDuration)))
                : 1.0f;
        std::vector<bool> overlap(frames, false);
        if (embeddingConfig.excludeOverlap) {
            for (std::size_t f = 0; f < frames; ++f) {
                // A frame counts as overlap when two or more speakers are above 0.001. The row
                // {0.9, 0.4, 0} is overlap; {0.9, 0.0005, 0} is not.
                const auto active =
                    std::count_if(weights[f].begin(), weights[f].end(), [](float w) { return w > 0.001f; });
                overlap[f] = active >= 2;
            }
        }
        // Row j of the transposed matrix is local speaker j's mask.
        auto rowMajor = extractor.memoryOptimizer_.getPooledBuffer(
            "offline_embedding_row_major_" + std::to_string(frames) + "_" + std::to_string(speakers),
            {static_cast<std::int64_t>(frames), static_cast<std::int64_t>(speakers)},
            platform::coreml::MLMultiArrayDataType::float32);
        auto transposed = extractor.memoryOptimizer_.getPooledBuffer(
            "offline_embedding_transposed_" + std::to_string(speakers) + "_" + std::to_string(frames),
            {static_cast<std::int64_t>(speakers), static_cast<std::int64_t>(frames)},
            platform::coreml::MLMultiArrayDataType::float32);
        // The pool keys carry both dimensions, so windows of the same size ask for the same
        // buffers, and a different size cannot be given a buffer of the wrong shape under the same
        // key.
        auto* rows = static_cast<float*>(rowMajor->dataPointer());
        auto* columns = static_cast<float*>(transposed->dataPointer());
        // Rows are stepped by stride rather than by their length, since an array may pad its rows.
        // Within a row the values are taken as contiguous.
        const auto rowStride = rowMajor->strides()[0];
        const auto columnStride = transposed->strides()[0];
        // With 3 speakers, frame 2 holding {0.1, 0.8, 0} puts 0.8 at position 2 of row 1, the mask
        // of speaker 1.
        for (std::size_t f = 0; f < frames; ++f) {
            std::memcpy(rows + static_cast<std::int64_t>(f) * rowStride, weights[f].data(), speakers * sizeof(float));
            for (std::size_t j = 0; j < speakers; ++j)
                columns[static_cast<std::int64_t>(j) * columnStride + static_cast<std::int64_t>(f)] =
                    rows[static_cast<std::int64_t>(f) * rowStride + static_cast<std::int64_t>(j)];
        }

        // Each mask is a view into the pooled buffer, and embedSpeaker copies it before changing
        // anything. Speakers are visited in ascending order, so records come out by chunk in
        // arrival order and then by speaker.
        for (std::size_t j = 0; j < speakers; ++j)
            embedSpeaker(info, features,
                         std::span<const float>(columns + static_cast<std::int64_t>(j) * columnStride, frames), j,
                         overlap, minFrames);
        slotsExamined += static_cast<std::int64_t>(speakers);
    }

    // Decides whether speaker j has enough activity in this window, obtains an embedding from the
    // cache or the model, and queues a record for the PLDA step. A mask that is refused on the way
    // counts in emptyMasks and leaves no record, so the results can hold fewer entries than there
    // are speaker slots.
    void embedSpeaker(const ChunkInfo& info, const std::shared_ptr<MLMultiArray>& features, std::span<const float> mask,
                      std::size_t j, const std::vector<bool>& overlap, float minFrames) {
        const auto maskStart = Clock::now();
        const auto frames = mask.size();
        if (sum(mask) <= 0) {
            ++emptyMasks;
            maskMs += DiarizerTiming::millisecondsSince(maskStart);
            return;
        }
        std::vector<float> clean(mask.begin(), mask.end());
        if (extractor.config_.embedding.excludeOverlap) {
            for (std::size_t f = 0; f < frames; ++f) {
                if (overlap[f]) clean[f] = 0;
            }
        }
        // The remaining weight must reach a fifth of the window's frame count. With 589 frames the
        // sum must be at least 117.8; since weights are summed rather than frames counted, 589
        // frames at 0.1 give 58.9 and are refused.
        if (sum(clean) < 0.2f * static_cast<float>(frames)) {
            ++emptyMasks;
            maskMs += DiarizerTiming::millisecondsSince(maskStart);
            return;
        }
        std::vector<float> selected = clean;
        // This matters when the minimum duration asks for more than the fifth tested above. With
        // 589 frames and minFrames 150, a clean sum of 130 passes that test but falls back to the
        // full mask, overlapped frames included, while a clean sum of 160 keeps the clean mask.
        if (sum(clean) < minFrames) {
            selected.assign(mask.begin(), mask.end());
            ++fallbackMasks;
        }
        const float activity = sum(selected);
        maskMs += DiarizerTiming::millisecondsSince(maskStart);
        if (activity <= 0) {
            ++emptyMasks;
            return;
        }

        const auto resampleStart = Clock::now();
        const auto target = extractor.weightFrameCount_;
        std::vector<float> modelWeights;
        if (!selected.empty() && target > 0) {
            // The model takes weightFrameCount_ weights, so a mask of another length is
            // interpolated, for example from 293 frames to 589. `selected` stays at the window's
            // own frame count, because the cache comparison and the frame span below depend on it.
            modelWeights =
                static_cast<std::int64_t>(selected.size()) == target
                    ? selected
                    : WeightInterpolation::InterpolationCoefficients(static_cast<std::int64_t>(selected.size()), target)
                          .interpolate(selected);
        }
        resampleMs += DiarizerTiming::millisecondsSince(resampleStart);
        // Checked again after resampling, so the embedding model is not run with weights that add
        // up to nothing.
        if (sum(modelWeights) <= 0) {
            ++emptyMasks;
            return;
        }

        // Reuse is tried only after the activity checks, so a mask that is too weak cannot gain a
        // record through the cache.
        std::optional<std::vector<float>> embedding = reusable(j, selected);
        if (embedding) {
            ++reused;
        } else {
            const auto embeddingStart = Clock::now();
            embedding = extractor.runEmbeddingModel(features, extractor.prepareWeightsInput(modelWeights));
            embeddingMs += DiarizerTiming::millisecondsSince(embeddingStart);
            if (extractor.config_.embedding.skipStrategy.kind ==
                OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity) {
                // Only a newly computed embedding replaces the entry. After a reuse the next mask
                // is still compared with the mask that produced the embedding, so a row of small
                // changes cannot drift away from it unnoticed.
                cache[j] = {selected, *embedding};
            }
        }

        // Finds the first and last frame above 0.001; quieter frames between them stay inside the
        // span. An endFrame of -1 means that no such frame has been seen yet.
        std::int64_t startFrame = 0, endFrame = -1;
        for (std::size_t f = 0; f < frames; ++f) {
            if (selected[f] <= 0.001f) continue;
            if (endFrame < 0) startFrame = static_cast<std::int64_t>(f);
            endFrame = static_cast<std::int64_t>(f);
        }
        if (endFrame < 0) endFrame = startFrame;
        ++masksGenerated;
        activitySum += activity;
        TimedEmbedding record;
        record.chunkIndex = info.chunkIndex;
        record.speakerIndex = static_cast<std::int64_t>(j);
        record.startFrame = startFrame;
        record.endFrame = endFrame;
        // Moved only now, because the cache entry and the span search above still read the mask.
        record.frameWeights = std::move(selected);
        record.startTime = info.offset + info.frameDuration * static_cast<double>(startFrame);
        // endFrame is inclusive, so the end time is one frame later. With offset 20 s, 0.017 s
        // frames and activity in frames 10 to 19, the record runs from 20.17 s to 20.34 s.
        record.endTime = info.offset + info.frameDuration * static_cast<double>(endFrame + 1);
        // The record takes a copy, and the original is then moved into the PLDA queue; swapping
        // the two steps would store an emptied vector.
        record.embedding256 = *embedding;
        pendingEmbeddings.push_back(std::move(*embedding));
        pendingRecords.push_back(std::move(record));
        if (static_cast<std::int64_t>(pendingEmbeddings.size()) >= extractor.modelBatchLimit_) runPldaBatch();
    }

    // The cached embedding of speaker j when the skip strategy lets this mask reuse it.
    std::optional<std::vector<float>> reusable(std::size_t j, const std::vector<float>& selected) const {
        const auto& strategy = extractor.config_.embedding.skipStrategy;
        if (strategy.kind != OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity) return std::nullopt;
        const auto found = cache.find(j);
        if (found == cache.end()) return std::nullopt;
        const auto& cached = found->second.mask;
        // Collects the terms of the cosine similarity of the two masks. Masks of different lengths
        // cannot be compared frame by frame and leave the sums at 0.
        float dot = 0, a = 0, b = 0;
        if (cached.size() == selected.size()) {
            for (std::size_t f = 0; f < selected.size(); ++f) {
                dot += selected[f] * cached[f];
                a += selected[f] * selected[f];
                b += cached[f] * cached[f];
            }
        }
        const float norms = std::sqrt(a) * std::sqrt(b);
        // For {1, 1, 0} against a cached {1, 0, 0} the dot product is 1 and the norms multiply to
        // 1.414, so the similarity is 0.707: reused at a threshold of 0.7, computed anew at 0.8.
        // Where no similarity can be formed it counts as 0, so only a threshold of 0 or below
        // allows reuse.
        const bool alike =
            cached.size() == selected.size() && norms > 0 ? dot / norms >= strategy.threshold : strategy.threshold <= 0;
        return alike ? std::optional(found->second.embedding) : std::nullopt;
    }

    // Projects the queued embeddings in one call and completes their records with the rho vectors.
    // It runs whenever the queue reaches the batch limit, which can happen in the middle of a
    // window, and once at the end for the remainder.
    void runPldaBatch() {
        if (pendingEmbeddings.empty()) return;
        const auto start = Clock::now();
        auto rho = extractor.pldaTransform_.transform(pendingEmbeddings, cancellation);
        pldaMs += DiarizerTiming::millisecondsSince(start);
        ++pldaBatches;
        // Tested before a record is touched, since rho vector i is given to record i by position
        // alone.
        if (rho.size() != pendingRecords.size()) {
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            std::to_string(pendingRecords.size()) + ", got " +
                                                            std::to_string(rho.size()) + ")");
        }
        for (std::size_t i = 0; i < pendingRecords.size(); ++i) {
            pendingRecords[i].rho128 = std::move(rho[i]);
            results.push_back(std::move(pendingRecords[i]));
        }
        pendingEmbeddings.clear();
        pendingRecords.clear();
    }

    // Expects both queues to have been flushed, because the number of generated masks is taken
    // from the results, while the mean is divided by masksGenerated, which counts records as they
    // are queued.
    void logSummary() const {
        const auto& logger = extractor.logger_;
        if (masksGenerated == 0) {
            logger.debug("Embedding extractor produced no valid speaker masks");
        } else {
            // meanActiveFrames averages summed weights, not a count of active frames: 100 frames
            // at 0.5 add 50.
            logger.debug("Embedding masks generated: " + std::to_string(results.size()) + " (meanActiveFrames=" +
                         platform::decimalText(activitySum / static_cast<double>(masksGenerated), 2) +
                         ", fallbackMasks=" + std::to_string(fallbackMasks) +
                         ", emptyMasks=" + std::to_string(emptyMasks) + ")");
        }
        if (windowsRead == 0) return;
        // A count of zero gives 0 instead of dividing by it, as when windows were read but no mask
        // was usable.
        const auto per = [](double total, std::int64_t count) {
            return platform::decimalText(count > 0 ? total / static_cast<double>(count) : 0.0, 3);
        };
        // The averages have different bases: windows for the filter bank, speaker slots for mask
        // preparation and finished masks for the rest. Reused masks count as finished, so reuse
        // lowers the embedding average.
        auto line =
            "Embedding timings: fbankTotal=" + platform::decimalText(fbankMs, 2) +
            "ms (perWindow=" + per(fbankMs, windowsRead) + "ms), maskPrepTotal=" + platform::decimalText(maskMs, 2) +
            "ms (perEval=" + per(maskMs, slotsExamined) + "ms), resampleTotal=" + platform::decimalText(resampleMs, 2) +
            "ms (perValid=" + per(resampleMs, masksGenerated) +
            "ms), embeddingTotal=" + platform::decimalText(embeddingMs, 2) +
            "ms (perValid=" + per(embeddingMs, masksGenerated) + "ms), pldaTotal=" + platform::decimalText(pldaMs, 2) +
            "ms (perValid=" + per(pldaMs, masksGenerated) + "ms), batches(fbank=" + std::to_string(fbankBatches) +
            ", plda=" + std::to_string(pldaBatches) + ")";
        if (reused > 0) line += ", skipped=" + std::to_string(reused) + "/" + std::to_string(masksGenerated);
        logger.debug(line);
        // The same line also goes to standard error; a failed write is only logged as a warning
        // and does not affect the results.
        if (const auto failure = writeToStandardError("[Profiling] " + line + "\n"))
            logger.warning("Failed to write profiling log: " + *failure);
    }
};

// Checks the named inputs and outputs of both models once and derives the input shapes from their
// descriptions, so the later steps can rely on them. Both model pointers must be non-null, as they
// are dereferenced right away. A refusal is logged and then thrown as modelNotLoaded.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<const platform::coreml::MLModel> fbankModel,
                                                     std::shared_ptr<const platform::coreml::MLModel> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)), embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)), config_(std::move(config)), logger_("OfflineEmbedding") {
    const auto refuse = [&](const std::string& message) {
        logger_.error(message);
        throw OfflineDiarizationError::modelNotLoaded(message);
    };
    windowSamples_ = std::max<std::int64_t>(config_.samplesPerWindow(), 1);
    const auto* audio = arrayInput(*fbankModel_, fbankInput);
    if (!audio) refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    // The input never takes more than one window: a model length of 160000 with a window of 80000
    // gives 80000, and a model that declares no length gets the window's.
    audioSampleCount_ = std::max<std::int64_t>(1, std::min(resolveElementCount(audio, windowSamples_), windowSamples_));
    // The fallback has at least three dimensions, such as {1, 1, 160000}, and fills only the sizes
    // the model leaves open.
    fbankInputShape_ =
        sanitizedShape(*audio, fallbackShape(std::max<std::size_t>(dimensionHint(*audio), 3), audioSampleCount_));
    const auto* features = fbankModel_->modelDescription().outputDescription(fbankOutput);
    if (!features || !features->multiArrayConstraint) refuse("FBANK model missing `fbank_features` multiarray output");
    if (!arrayInput(*embeddingModel_, fbankOutput)) refuse("Embedding model missing `fbank_features` multiarray input");
    const auto* weights = arrayInput(*embeddingModel_, weightInput);
    if (!weights) refuse("Embedding model missing `weights` multiarray input");
    // 589 applies only when the weights input declares no positive length in its last two
    // dimensions.
    weightFrameCount_ = std::max<std::int64_t>(1, resolveElementCount(weights, 589));
    weightInputShape_ =
        sanitizedShape(*weights, fallbackShape(std::max<std::size_t>(dimensionHint(*weights), 2), weightFrameCount_));
    // Held between 1 and 32, whatever the configuration says. The same limit governs the filter
    // bank queue and the PLDA queue.
    modelBatchLimit_ = std::min<std::int64_t>(std::max<std::int64_t>(config_.embedding.batchSize, 1), 32);
    if (!embeddingModel_->modelDescription().outputDescription(embeddingOutput))
        refuse("Embedding model missing `embedding` multiarray output");
    logger_.debug("Offline embedding configured with FBANK input audio[" + joined(fbankInputShape_) +
                  "] → fbank_features; embedding consumes fbank_features + weights[" + joined(weightInputShape_) +
                  "] (frames=" + std::to_string(weightFrameCount_) + "), maxBatch=" + std::to_string(modelBatchLimit_) +
                  ", output=embedding");
}

std::vector<TimedEmbedding>
OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                             platform::dispatch::Channel<SegmentationChunk>& segmentationStream,
                                             const platform::CancellationToken& cancellation) {
    // Chunks are processed as they arrive, so embedding can begin before segmentation has
    // finished. The loop ends when receive yields no chunk.
    return extract(audioSource, cancellation, [&](Run& run) {
        while (auto chunk = segmentationStream.receive(cancellation))
            run.take(*chunk);
    });
}

std::vector<TimedEmbedding>
OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                             const SegmentationOutput& segmentation,
                                             const platform::CancellationToken& cancellation) {
    // One window's chunk at a time: the run keeps only the windows of its pending batch.
    return extract(audioSource, cancellation, [&](Run& run) {
        // Bounded by the stored weight windows as well as by numChunks, so a larger numChunks does
        // not lead to windows whose weights are not there.
        for (std::int64_t a = 0; a < std::min(segmentation.numChunks, segmentation.storedWeightWindows()); ++a) {
            const auto index = static_cast<std::size_t>(a);
            run.take({a,
                      index < segmentation.chunkOffsets.size()
                          ? segmentation.chunkOffsets[index]
                          : config_.segmentation.windowDurationSeconds * static_cast<double>(a),
                      segmentation.frameDuration, segmentation.logProbRows(a), segmentation.speakerWeightRows(a)});
        }
    });
}

std::vector<TimedEmbedding>
OfflineEmbeddingExtractor::extractEmbeddings(std::vector<float> audio, const SegmentationOutput& segmentation,
                                             const platform::CancellationToken& cancellation) {
    // The temporary source lives until the full call has returned, so the reference held by the
    // run stays valid.
    return extractEmbeddings(ArrayAudioSampleSource(std::move(audio)), segmentation, cancellation);
}

// The frame shared by the streaming and the whole-segmentation entry points: `feed` passes chunks
// to the run, and whatever is left in the queues is flushed afterwards.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extract(const AudioSampleSource& audioSource,
                                                               const platform::CancellationToken& cancellation,
                                                               const std::function<void(Run&)>& feed) {
    Run run(*this, audioSource, cancellation);
    // The warm-up prepares its input without a batch slot, and its time does not enter the run's
    // timings.
    performEmbeddingWarmup();
    feed(run);
    // The order matters: the last filter bank batch can still queue embeddings, which the PLDA
    // flush must then pick up.
    run.runFbankBatch();
    run.runPldaBatch();
    run.logSummary();
    // A member of a local object is not moved implicitly on return, so without std::move the
    // records would be copied.
    return std::move(run.results);
}

// Embeds the audio between two times as a single voice: the span fills a whole window and the
// frames are weighted equally, with no segmentation mask. The result is the embedding model's
// output, without the PLDA projection.
std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                        double endSeconds) {
    const double rate = static_cast<double>(config_.segmentation.sampleRate);
    const double total = static_cast<double>(audioSource.sampleCount());
    // Clamped in double precision before any conversion to a sample index.
    const double first = std::clamp(std::round(startSeconds * rate), 0.0, total);
    const double last = std::clamp(std::round(endSeconds * rate), 0.0, total);
    // A span longer than one window is cut to its first window.
    const double count = std::min(last - first, static_cast<double>(windowSamples_));
    // Written as a negation so that a NaN count is refused along with empty and reversed spans.
    if (!(count >= 1)) {
        throw OfflineDiarizationError::processingFailed("embedSpan: empty span [" + describeDouble(startSeconds) +
                                                        "s, " + describeDouble(endSeconds) + "s)");
    }
    std::vector<float> samples(static_cast<std::size_t>(count), 0.0f);
    audioSource.copySamples(samples.data(), static_cast<std::int64_t>(first), static_cast<std::int64_t>(count));
    // Short spans are repeated instead of padded with silence: 48000 samples in a window of 160000
    // give three full copies and the first 16000 samples of a fourth.
    const auto window = tiledWindow(samples, windowSamples_);
    const auto features = runFbankModel(prepareFbankInput(window));
    const std::vector<float> ones(static_cast<std::size_t>(weightFrameCount_), 1.0f);
    return runEmbeddingModel(features, prepareWeightsInput(ones));
}

// Copies the samples to the front of an array in the model's input shape. take passes a batch
// slot, while embedSpan and the warm-up pass none and get an array outside the slots.
std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::prepareFbankInput(std::span<const float> samples,
                                                                           std::optional<std::size_t> batchSlot) {
    // A batch slot reuses its pooled array (its window was consumed with the previous batch), so a
    // long recording does not map fresh memory for every window.
    std::shared_ptr<MLMultiArray> input;
    if (batchSlot) {
        input = memoryOptimizer_.getPooledBuffer("offline_embedding_fbank_input_" + std::to_string(*batchSlot),
                                                 fbankInputShape_, platform::coreml::MLMultiArrayDataType::float32);
        // The pooled array still holds an earlier window. Without the clearing, a short last
        // window would be followed by old audio instead of zeros.
        DiarizerArrays::clear(*input);
    } else {
        input = DiarizerArrays::alignedFloats(memoryOptimizer_, fbankInputShape_);
    }
    // The copy is limited by the array, the model length and the samples given, so a longer window
    // is cut rather than written past the end.
    const auto n = std::min({input->count(), audioSampleCount_, static_cast<std::int64_t>(samples.size())});
    // The input's innermost row holds the samples; an aligned row is contiguous up to its length.
    const auto row = std::min(n, fbankInputShape_.back());
    std::memcpy(input->dataPointer(), samples.data(), static_cast<std::size_t>(row) * sizeof(float));
    return input;
}

std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::prepareWeightsInput(std::span<const float> weights) {
    auto input = DiarizerArrays::alignedFloats(memoryOptimizer_, weightInputShape_);
    // The limit includes the innermost dimension, so the weights stay within one row of the array.
    const auto n = std::min(
        {input->count(), weightFrameCount_, static_cast<std::int64_t>(weights.size()), weightInputShape_.back()});
    std::memcpy(input->dataPointer(), weights.data(), static_cast<std::size_t>(n) * sizeof(float));
    return input;
}

// Runs the filter bank on the inputs as one batch and returns one feature array per input, in the
// same order, already recentred. An output count that differs or an array that is missing ends the
// run with processingFailed.
std::vector<std::shared_ptr<MLMultiArray>>
OfflineEmbeddingExtractor::runFbankBatch(const std::vector<std::shared_ptr<MLMultiArray>>& inputs) const {
    if (inputs.empty()) return {};
    std::vector<std::shared_ptr<const platform::coreml::MLFeatureProvider>> providers;
    providers.reserve(inputs.size());
    for (const auto& input : inputs) {
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            ZeroCopyDiarizerFeatureProvider::Features{{fbankInput, MLFeatureValue(input)}}));
    }
    const auto results = fbankModel_->predictions(platform::coreml::MLArrayBatchProvider(std::move(providers)));
    if (results->count() != inputs.size()) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results->count()) +
                                                        " outputs for " + std::to_string(inputs.size()) + " inputs");
    }
    std::vector<std::shared_ptr<MLMultiArray>> features;
    features.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto value = results->features(static_cast<std::int64_t>(i))->featureValue(fbankOutput);
        auto array = value ? value->multiArrayValue() : nullptr;
        if (!array) {
            throw OfflineDiarizationError::processingFailed(
                "FBANK model missing fbank_features output at batch index " + std::to_string(i));
        }
        // Done here, while input and output are still paired, because the silent frames are found
        // in the audio that produced these features.
        recenterOnSignal(*array, *inputs[i]);
        features.push_back(std::move(array));
    }
    return features;
}

std::shared_ptr<MLMultiArray>
OfflineEmbeddingExtractor::runFbankModel(const std::shared_ptr<MLMultiArray>& input) const {
    // A single input takes the batch path too, so its features are recentred in the same way as
    // those of a run.
    auto features = runFbankBatch({input});
    if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return features.front();
}

// Returns the output as a flat list of floats. Its length is whatever the model produces, and
// reading through value() converts other number types.
std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const std::shared_ptr<MLMultiArray>& features,
                                                                const std::shared_ptr<MLMultiArray>& weights) const {
    const auto output = embeddingModel_->prediction(ZeroCopyDiarizerFeatureProvider(
        {{fbankOutput, MLFeatureValue(features)}, {weightInput, MLFeatureValue(weights)}}));
    const auto value = output->featureValue(embeddingOutput);
    const auto& array = value ? value->multiArrayValue() : nullptr;
    if (!array) throw OfflineDiarizationError::processingFailed("Embedding model missing embedding output");
    std::vector<float> embedding(static_cast<std::size_t>(array->count()));
    for (std::size_t i = 0; i < embedding.size(); ++i)
        embedding[i] = static_cast<float>(array->value(static_cast<std::int64_t>(i)));
    return embedding;
}

// Subtracts from each bin its mean over the frames with signal, so that silent padding does not
// shift the level of the speech. A bin of {2, 4, -10, -10} whose last two frames are silent has
// the mean 3 and becomes {-1, 1, -13, -13}. The features are changed in place.
void OfflineEmbeddingExtractor::recenterOnSignal(MLMultiArray& features, const MLMultiArray& audio) {
    using platform::coreml::MLMultiArrayDataType;
    // The pointer arithmetic below needs float values and four dimensions, with bins third and
    // frames fourth. Arrays of another kind are left as the model gave them.
    if (features.dataType() != MLMultiArrayDataType::float32 || audio.dataType() != MLMultiArrayDataType::float32 ||
        features.shape().size() != 4) {
        return;
    }
    const auto bins = features.shape()[2];
    const auto frames = features.shape()[3];
    std::vector<float> samples(static_cast<std::size_t>(audio.count()));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(audio.value(static_cast<std::int64_t>(i)));
    const auto silent = SilenceAwareFbank::silentFrames(samples, frames);
    const auto voiced = std::count(silent.begin(), silent.end(), false);
    // With no voiced frame the mean would divide by zero, and with no silent frame there is
    // nothing to leave out, so the features stay unchanged in both cases.
    if (voiced == 0 || voiced == frames) return;
    auto* values = static_cast<float*>(features.dataPointer());
    const auto binStride = features.strides()[2];
    const auto frameStride = features.strides()[3];
    for (std::int64_t d = 0; d < bins; ++d) {
        float total = 0;
        for (std::int64_t t = 0; t < frames; ++t) {
            if (!silent[static_cast<std::size_t>(t)]) total += values[d * binStride + t * frameStride];
        }
        const float mean = total / static_cast<float>(voiced);
        // The mean is taken off the silent frames as well, which keeps their distance from the
        // voiced ones.
        for (std::int64_t t = 0; t < frames; ++t)
            values[d * binStride + t * frameStride] -= mean;
    }
}

// Runs both models once on silence with zero weights and drops the result. A standard exception is
// logged at debug level and goes no further, so a failed warm-up does not stop the extraction; a
// lasting problem shows up again when real windows are processed.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() {
    try {
        const std::vector<float> silence(static_cast<std::size_t>(audioSampleCount_), 0.0f);
        const auto features = runFbankModel(prepareFbankInput(silence));
        const std::vector<float> zeros(static_cast<std::size_t>(weightFrameCount_), 0.0f);
        runEmbeddingModel(features, prepareWeightsInput(zeros));
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
    }
}

} // namespace norvox
