#pragma once

#include "Norvox/Foundation/MLArray/ANEMemoryOptimizer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace norvox {

// Runs the powerset segmentation model on one audio window and turns its per-frame scores over
// the seven powerset classes into 0/1 activity of three local speaker slots. The frame timing
// of the output is the caller's business. Thread safety: calls may run concurrently (each makes
// its own arrays; the optimizer guards itself).
class SegmentationProcessor {
public:
    // [batch][frame][slot], every value 0 or 1, at most two ones per frame.
    using Segments = std::vector<std::vector<std::vector<float>>>;
    struct Result {
        Segments segments;
        std::shared_ptr<const platform::coreml::MLFeatureProvider> featureProvider; // the raw prediction
    };

    static constexpr std::int64_t slotCount = 3;
    static constexpr std::int64_t classCount = 7;
    // The slots of each powerset class: none, 0, 1, 2, 0+1, 0+2, 1+2.
    static constexpr std::array<std::array<bool, slotCount>, classCount> powerset{{
        {false, false, false},
        {true, false, false},
        {false, true, false},
        {false, false, true},
        {true, true, false},
        {true, false, true},
        {false, true, true},
    }};

    SegmentationProcessor();

    // Feeds the first chunkSize samples (zero-padded when fewer) as "audio" [1, 1, chunkSize] and
    // converts output "segments". Throws DiarizerError: processingFailed for a chunk size below 1,
    // a missing output, or one that is not float32 [B, F, 7] with B and F at least 1 (naming
    // it); memoryAllocationFailed. Prediction errors pass through unchanged.
    Result getSegments(std::span<const float> audioChunk, const platform::coreml::MLModel& segmentationModel,
                       std::int64_t chunkSize);

    // The slot activity of scores [F][7]: per frame the class of the first largest score.
    static std::vector<std::vector<float>> powersetConversion(const std::vector<std::array<float, classCount>>& scores);

private:
    // The scores of batch 0, read through the array's strides, after checking its layout.
    static std::vector<std::array<float, classCount>> scoresOf(const platform::coreml::MLMultiArray& segments);

    ANEMemoryOptimizer memoryOptimizer_;
};

} // namespace norvox
