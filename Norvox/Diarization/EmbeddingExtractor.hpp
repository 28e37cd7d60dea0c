#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryOptimizer.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace norvox {

// Computes one 256-value speaker embedding per activity mask from a window of 16 kHz audio with
// the embedding model: "waveform" [3, 160000] (row 0 the audio, repeated to fill the row) and
// "mask" [3, F] (row 0 the mask, cut to the frames that cover the audio and repeated) in,
// "embedding" out (row 0). Embeddings come back as the model gives them, not normalised.
// Thread safety: calls may run concurrently (each makes its own input arrays).
class EmbeddingExtractor {
public:
    static constexpr std::int64_t windowSamples = 160000;
    static constexpr std::int64_t inputRows = 3;
    static constexpr std::size_t embeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<const platform::coreml::MLModel> embeddingModel);

    // One embedding per mask, in mask order; masks are on the segmentation frame grid and all of
    // one length F. A mask whose sum is below minActivityThreshold (frames) gets 256 zeros without
    // running the model, as does a missing output or one whose row 0 holds fewer than 256 values.
    // Throws DiarizerError: processingFailed for masks of unequal length, memoryAllocationFailed;
    // prediction errors pass through and drop the embeddings of earlier masks.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

private:
    // Row 0 of the waveform: the samples (at most the array's capacity), then the start repeated.
    static void fillWaveformBuffer(std::span<const float> audio, platform::coreml::MLMultiArray& waveform);
    // Row 0 of the mask: its first `covered` values, repeated up to the mask's length.
    static void fillMaskBuffer(const std::vector<float>& mask, std::int64_t covered,
                               platform::coreml::MLMultiArray& maskArray);
    // The 256 values of row 0 of output "embedding", or zeros when there are none.
    std::vector<float> extractEmbedding(const platform::coreml::MLFeatureProvider& prediction) const;

    std::shared_ptr<const platform::coreml::MLModel> wespeakerModel_;
    AppLogger logger_;
    ANEMemoryOptimizer memoryOptimizer_;
};

} // namespace norvox
