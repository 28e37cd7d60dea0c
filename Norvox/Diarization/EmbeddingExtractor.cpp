/*
 * Turns one stretch of audio and a list of masks into one embedding per mask, in the order of the
 * masks. The waveform array is filled once; then each mask with enough activity is written into a
 * shared mask array, the model runs on both, and the result is copied out before the next mask
 * overwrites the array. Audio shorter than the window is repeated to fill it, and the covered part
 * of the mask is repeated likewise, so that the two stay in step.
 */
#include "Norvox/Diarization/EmbeddingExtractor.hpp"

#include "Norvox/Diarization/DiarizerArrays.hpp"
#include "Norvox/Diarization/DiarizerError.hpp"
#include "Norvox/Foundation/MLArray/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace norvox {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;

namespace {

// Repeats the first `filled` floats of `row` until `length` are set, doubling the copied part
// each pass.
void repeatPrefix(float* row, std::int64_t filled, std::int64_t length) {
    // A copy is at most as long as the filled part, so source and destination do not overlap, as
    // memcpy requires. With 3 of 10 floats filled, the passes copy 3 and then 4. A filled count of
    // 0 would make no progress, so it leaves the row as it is.
    while (filled > 0 && filled < length) {
        const auto n = std::min(length - filled, filled);
        std::memcpy(row + filled, row, static_cast<std::size_t>(n) * sizeof(float));
        filled += n;
    }
}

} // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<const platform::coreml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), logger_("EmbeddingExtractor") {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
    if (masks.empty()) return {};
    const auto frames = static_cast<std::int64_t>(masks.front().size());
    // The mask array and the covered count are sized from the first mask. A shorter mask could be
    // read past its end and a longer one could be written past the row.
    for (std::size_t i = 1; i < masks.size(); ++i) {
        if (static_cast<std::int64_t>(masks[i].size()) != frames) {
            throw DiarizerError::processingFailed("Embedding mask " + std::to_string(i) + " has " +
                                                  std::to_string(masks[i].size()) + " frames, expected " +
                                                  std::to_string(frames));
        }
    }
    auto waveform = DiarizerArrays::alignedFloats(memoryOptimizer_, {inputRows, windowSamples});
    auto maskArray = DiarizerArrays::alignedFloats(memoryOptimizer_, {inputRows, frames});
    fillWaveformBuffer(audio, *waveform);
    // The mask frames that cover the real audio, rounded to the nearest frame.
    const auto count = static_cast<std::int64_t>(audio.size());
    // Adding half a window before the integer division does the rounding. With 100 frames, audio
    // filling a quarter of the window covers 25; audio longer than the window is capped at all
    // 100.
    const auto covered = std::min(frames, (frames * count + windowSamples / 2) / windowSamples);

    // One provider serves every prediction: the loop changes the contents of maskArray, not the
    // array object, and relies on the model reading the current values.
    const ZeroCopyDiarizerFeatureProvider input(
        {{"waveform", MLFeatureValue(waveform)}, {"mask", MLFeatureValue(maskArray)}});
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    for (const auto& mask : masks) {
        // A mask whose sum is below the threshold gets a zero vector without a model run, which
        // keeps result i matched to mask i. A sum equal to the threshold still runs.
        if (std::accumulate(mask.begin(), mask.end(), 0.0f) < minActivityThreshold) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        fillMaskBuffer(mask, covered, *maskArray);
        embeddings.push_back(extractEmbedding(*wespeakerModel_->prediction(input)));
    }
    return embeddings;
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, MLMultiArray& waveform) {
    auto* storage = static_cast<float*>(waveform.dataPointer());
    const auto rowStride = waveform.strides()[0];
    // Rows are padded to the stride, so longer audio goes in row by row.
    std::int64_t copied = 0;
    for (std::int64_t row = 0; row < inputRows && copied < static_cast<std::int64_t>(audio.size()); ++row) {
        // Each row takes at most one window, so audio of one and a half windows fills row 0 and
        // half of row 1. Samples beyond the last row are not used.
        const auto n = std::min(windowSamples, static_cast<std::int64_t>(audio.size()) - copied);
        std::memcpy(storage + row * rowStride, audio.data() + copied, static_cast<std::size_t>(n) * sizeof(float));
        copied += n;
    }
    // The copied count may span several rows, so it is capped at one window; a full first row then
    // needs no repeating.
    repeatPrefix(storage, std::min(copied, windowSamples), windowSamples);
}

void EmbeddingExtractor::fillMaskBuffer(const std::vector<float>& mask, std::int64_t covered, MLMultiArray& maskArray) {
    // The array still holds the previous mask. Clearing it first means that with no covered frames
    // the row stays zero.
    DiarizerArrays::clear(maskArray);
    auto* row = static_cast<float*>(maskArray.dataPointer());
    const auto length = static_cast<std::int64_t>(mask.size());
    if (covered > 0) std::memcpy(row, mask.data(), static_cast<std::size_t>(covered) * sizeof(float));
    repeatPrefix(row, covered, length);
}

// Returns embeddingSize values in every case: a missing output or a row that is too short gives
// zeros, the same result as a skipped mask.
std::vector<float> EmbeddingExtractor::extractEmbedding(const platform::coreml::MLFeatureProvider& prediction) const {
    std::vector<float> embedding(embeddingSize, 0.0f);
    const auto value = prediction.featureValue("embedding");
    const auto& array = value ? value->multiArrayValue() : nullptr;
    if (!array) return embedding;
    if (array->shape().empty() || array->shape().back() < static_cast<std::int64_t>(embeddingSize)) {
        logger_.warning("Embedding output row holds fewer than 256 values: " + DiarizerArrays::describe(*array));
        return embedding;
    }
    // Row 0 is the innermost dimension at index 0 of every outer one.
    const auto step = array->strides().back();
    for (std::size_t k = 0; k < embeddingSize; ++k)
        embedding[k] = static_cast<float>(array->valueAtOffset(static_cast<std::int64_t>(k) * step));
    return embedding;
}

} // namespace norvox
