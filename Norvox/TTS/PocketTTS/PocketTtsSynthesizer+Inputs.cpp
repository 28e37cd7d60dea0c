// The small inputs of the flow-LM: token embeddings, the first-step sequences and the BOS latent.
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizerLogger.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

namespace norvox::PocketTtsSynthesizer {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// A packed float32 array of `shape` holding `values`, which must number exactly latentDim.
std::shared_ptr<MLMultiArray> latentArray(MLMultiArray::Shape shape, std::span<const float> values,
                                          const std::string& what) {
    if (values.size() != PocketTtsConstants::latentDim) {
        throw PocketTTSError::processingFailed("PocketTTS " + what + " needs " +
                                               std::to_string(PocketTtsConstants::latentDim) + " values, got " +
                                               std::to_string(values.size()));
    }
    return float32Array(std::move(shape), values);
}

} // namespace

// Builds an owned float32 array and fills it from `values`, so the caller's span need not outlive
// the call. The product of the dimensions must equal the number of values: {1, 1, 1024} takes
// exactly 1024 floats.
std::shared_ptr<MLMultiArray> float32Array(MLMultiArray::Shape shape, std::span<const float> values) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
    // This must come before the copy, which writes values.size() floats through a raw pointer and
    // has no bounds check of its own.
    if (static_cast<std::size_t>(array->count()) != values.size()) {
        throw PocketTTSError::processingFailed("PocketTTS array of " + std::to_string(array->count()) +
                                               " elements given " + std::to_string(values.size()) + " values");
    }
    std::copy(values.begin(), values.end(), static_cast<float*>(array->dataPointer()));
    return array;
}

// Looks up one table row per token ID and returns the rows as owned copies, in the order of `ids`,
// with repeated IDs repeated. An ID outside the table is logged and clamped to the nearest row:
// with 4000 rows, 4000 becomes 3999 and -1 becomes 0.
std::vector<std::vector<float>> embedTokens(std::span<const int> ids, const PocketTtsConstantsBundle& constants) {
    constexpr std::size_t width = PocketTtsConstants::embeddingDim;
    const auto& table = constants.textEmbedTable;
    // Whole rows only. The division drops a trailing partial row, so the copy below cannot run
    // past the table.
    const std::int64_t rows = static_cast<std::int64_t>(table.size() / width);
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(ids.size());
    for (const int id : ids) {
        std::int64_t row = id;
        if (row < 0 || row >= rows) {
            logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                             "), clamping");
            // The inner max keeps the upper bound at 0 for an empty table, because std::clamp is
            // undefined when its upper bound is below its lower one.
            row = std::clamp<std::int64_t>(row, 0, std::max<std::int64_t>(rows - 1, 0));
        }
        if (rows == 0) continue; // no row to copy; the constants loader refuses such a table
        const auto start = table.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(row) * width);
        embeddings.emplace_back(start, start + static_cast<std::ptrdiff_t>(width));
    }
    return embeddings;
}

std::shared_ptr<MLMultiArray> createSequenceFromLatent(std::span<const float> latent) {
    return latentArray({1, 1, PocketTtsConstants::latentDim}, latent, "latent sequence");
}

// First sequence of a chunk when the step model has a joined cache. The BOS values then reach the
// model through the separate bos_emb input, so the sequence itself carries no latent.
std::shared_ptr<MLMultiArray> createNaNSequence() {
    // 0x7FC00000 is a quiet NaN in IEEE 754 single precision. The bit cast fixes the exact
    // pattern.
    const std::vector<float> quietNaNs(PocketTtsConstants::latentDim, std::bit_cast<float>(std::uint32_t{0x7FC00000}));
    return latentArray({1, 1, PocketTtsConstants::latentDim}, quietNaNs, "NaN sequence");
}

// The same values as the split-cache first sequence, but with one dimension instead of three, for
// the bos_emb input.
std::shared_ptr<MLMultiArray> createBosEmbedding(std::span<const float> bosEmbedding) {
    return latentArray({PocketTtsConstants::latentDim}, bosEmbedding, "BOS embedding");
}

} // namespace norvox::PocketTtsSynthesizer
