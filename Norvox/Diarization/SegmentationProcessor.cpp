/*
 * Runs the segmentation model on one audio chunk and turns its class scores into per-frame speaker
 * activity. getSegments copies the samples into a fixed-size input and predicts, scoresOf checks
 * and unpacks the output array, and powersetConversion picks the best class per frame and expands
 * it into speaker slots. The raw prediction is returned beside the activity.
 */
#include "Norvox/Diarization/SegmentationProcessor.hpp"

#include "Norvox/Diarization/DiarizerArrays.hpp"
#include "Norvox/Diarization/DiarizerError.hpp"
#include "Norvox/Foundation/MLArray/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>
#include <cstring>

namespace norvox {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;

SegmentationProcessor::SegmentationProcessor() = default;

SegmentationProcessor::Result SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const platform::coreml::MLModel& segmentationModel,
                                                                 std::int64_t chunkSize) {
    // Checked before the allocation, which uses the size as an array dimension.
    if (chunkSize < 1) {
        throw DiarizerError::processingFailed("Segmentation window must hold at least one sample, got " +
                                              std::to_string(chunkSize));
    }
    auto audio = DiarizerArrays::alignedFloats(memoryOptimizer_, {1, 1, chunkSize});
    // Longer audio is cut to the window and shorter audio is padded: with a window of 10 and 6
    // samples, 6 are copied and 4 stay zero. Empty audio skips the copy, as its data pointer may
    // be null.
    const auto n = std::min<std::int64_t>(chunkSize, static_cast<std::int64_t>(audioChunk.size()));
    // The array is zero-filled, so the padding after the samples is already in place.
    if (n > 0) std::memcpy(audio->dataPointer(), audioChunk.data(), static_cast<std::size_t>(n) * sizeof(float));

    const ZeroCopyDiarizerFeatureProvider input({{"audio", MLFeatureValue(audio)}});
    auto prediction = segmentationModel.prediction(input);
    const auto value = prediction->featureValue("segments");
    if (!value || !value->multiArrayValue()) {
        throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    }
    // Braced initialisers are evaluated left to right, so the scores are read before the
    // prediction is moved into the result. The extra braces wrap this chunk's activity as the
    // single element of an outer list.
    return {{powersetConversion(scoresOf(*value->multiArrayValue()))}, std::move(prediction)};
}

std::vector<std::array<float, SegmentationProcessor::classCount>>
SegmentationProcessor::scoresOf(const MLMultiArray& segments) {
    const auto& shape = segments.shape();
    // The order of the tests matters: the number of dimensions is established before any of them
    // is indexed. The type test is what permits the float cast below.
    const bool usable = segments.dataType() == platform::coreml::MLMultiArrayDataType::float32 && shape.size() == 3 &&
                        shape[0] >= 1 && shape[1] >= 1 && shape[2] == classCount;
    if (!usable) {
        throw DiarizerError::processingFailed("Segmentation output must be float32 [1, F, 7] with F >= 1, got " +
                                              DiarizerArrays::describe(segments));
    }
    const auto* base = static_cast<const float*>(segments.dataPointer());
    const auto& strides = segments.strides();
    std::vector<std::array<float, classCount>> scores(static_cast<std::size_t>(shape[1]));
    for (std::int64_t f = 0; f < shape[1]; ++f) {
        // Goes through the strides because the model's output rows may be padded; the copy in
        // scores is dense.
        for (std::int64_t c = 0; c < classCount; ++c)
            scores[static_cast<std::size_t>(f)][static_cast<std::size_t>(c)] = base[f * strides[1] + c * strides[2]];
    }
    return scores;
}

std::vector<std::vector<float>>
SegmentationProcessor::powersetConversion(const std::vector<std::array<float, classCount>>& scores) {
    std::vector<std::vector<float>> activity(scores.size(), std::vector<float>(slotCount, 0.0f));
    for (std::size_t f = 0; f < scores.size(); ++f) {
        // Only a strictly larger score moves the choice, so equal maxima keep the lower class.
        std::size_t best = 0;
        // Starts from class 0, so that class also stays chosen when its score is NaN, since every
        // comparison with it is false.
        for (std::size_t c = 1; c < classCount; ++c) {
            if (scores[f][c] > scores[f][best]) best = c;
        }
        // The winning class selects a row of the powerset table, and that row states for each slot
        // whether it is active. The result is therefore exactly 0 or 1, with no trace of how close
        // the scores were.
        for (std::size_t s = 0; s < slotCount; ++s)
            activity[f][s] = powerset[best][s] ? 1.0f : 0.0f;
    }
    return activity;
}

} // namespace norvox
