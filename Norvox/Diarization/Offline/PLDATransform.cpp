/*
 * Turns speaker embeddings into rho rows with a model and compares such rows by cosine. The public
 * `transform` checks all lengths, runs a warm-up prediction, then cuts the input into batches for
 * `transformBatch`, which copies them into one array, predicts and reads the rows back as doubles.
 * The single-embedding form goes through the same path as a batch of one. The psi values are only
 * stored and handed out; they take no part in the projection.
 */
#include "Norvox/Diarization/Offline/PLDATransform.hpp"

#include "Norvox/Diarization/DiarizerArrays.hpp"
#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Norvox/Foundation/MLArray/ZeroCopyDiarizerFeatureProvider.hpp"

#include <cmath>
#include <cstring>

namespace norvox {

using platform::coreml::MLFeatureValue;

// The optimizer is held by shared pointer, so copies of this object draw on the same pool, and the
// const methods can still use it.
PLDATransform::PLDATransform(std::shared_ptr<const platform::coreml::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)), psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()), logger_("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          const platform::CancellationToken& cancellation) const {
    if (embeddings.empty()) return {};
    // All lengths are checked first, so a bad embedding at the end fails before any prediction is
    // spent. The later copy relies on this, as it reads exactly 256 floats from each.
    for (const auto& embedding : embeddings) {
        if (embedding.size() != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration("Expected 256-dim embeddings, got " +
                                                                std::to_string(embedding.size()));
        }
    }
    try {
        // Runs on each call with at least one embedding, not just the first.
        performWarmup();
    } catch (const std::exception& error) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
    cancellation.throwIfCancelled();
    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    const std::span all(embeddings);
    // 70 embeddings run as batches of 32, 32 and 6; appending them in this order keeps row i
    // paired with embedding i.
    for (std::size_t start = 0; start < all.size(); start += maxBatchSize) {
        // The first batch needs no check, as one was made just before the loop.
        if (start > 0) cancellation.throwIfCancelled();
        auto batch = transformBatch(all.subspan(start, std::min(maxBatchSize, all.size() - start)));
        rows.insert(rows.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }
    return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding,
                                             const platform::CancellationToken& cancellation) const {
    if (embedding.size() != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration("Expected 256-dim embedding, got " +
                                                            std::to_string(embedding.size()));
    }
    auto rows = transform(std::vector<std::vector<float>>{embedding}, cancellation);
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

double PLDATransform::score(std::span<const double> a, std::span<const double> b) {
    if (a.size() != rhoDimension || b.size() != rhoDimension) return 0;
    double dot = 0, normA = 0, normB = 0;
    for (std::size_t i = 0; i < rhoDimension; ++i) {
        dot += a[i] * b[i];
        normA += a[i] * a[i];
        normB += b[i] * b[i];
    }
    const double norms = std::sqrt(normA) * std::sqrt(normB);
    // A zero vector has no direction, so it scores 0 instead of dividing by zero. A NaN norm also
    // fails the comparison and gives 0.
    return norms > 0 ? dot / norms : 0;
}

void PLDATransform::performWarmup() const {
    auto input = memoryOptimizer_->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
        {1, static_cast<std::int64_t>(embeddingDimension)}, platform::coreml::MLMultiArrayDataType::float32);
    // The pooled array may hold earlier values; zeroing gives the warm-up a defined input.
    DiarizerArrays::clear(*input);
    pldaRhoModel_->prediction(ZeroCopyDiarizerFeatureProvider({{"embedding", MLFeatureValue(input)}}));
}

// Expects embeddings whose length was already checked, and returns exactly one row for each.
std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> embeddings) const {
    const auto n = static_cast<std::int64_t>(embeddings.size());
    if (n == 0) return {};
    if (embeddings.size() > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= 32, got " + std::to_string(n));
    }
    auto input = DiarizerArrays::alignedFloats(*memoryOptimizer_, {n, static_cast<std::int64_t>(embeddingDimension)});
    auto* storage = static_cast<float*>(input->dataPointer());
    for (std::int64_t i = 0; i < n; ++i) {
        // Each row starts at a multiple of the array's stride, which may exceed 256 if rows are
        // padded.
        std::memcpy(storage + i * input->strides()[0], embeddings[static_cast<std::size_t>(i)].data(),
                    embeddingDimension * sizeof(float));
    }
    const auto output =
        pldaRhoModel_->prediction(ZeroCopyDiarizerFeatureProvider({{"embedding", MLFeatureValue(input)}}));
    const auto value = output->featureValue("rho");
    const auto& rho = value ? value->multiArrayValue() : nullptr;
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // Rows are read through the strides of the last two dimensions.
    const auto& shape = rho->shape();
    // The count test requires any leading dimensions to be 1. Shape 1 x 32 x 128 holds 4096
    // values, equal to 32 x 128, and passes; 2 x 32 x 128 holds 8192 and is refused. Extra rows or
    // columns are accepted and ignored.
    const bool fits = shape.size() >= 2 && shape[shape.size() - 2] >= n &&
                      shape.back() >= static_cast<std::int64_t>(rhoDimension) &&
                      rho->count() == shape[shape.size() - 2] * shape.back();
    if (!fits) {
        throw OfflineDiarizationError::processingFailed("PldaRho output " + DiarizerArrays::describe(*rho) +
                                                        " does not hold " + std::to_string(n) + " rows of 128");
    }
    const auto rowStride = rho->strides()[shape.size() - 2];
    const auto columnStride = rho->strides().back();
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(n), std::vector<double>(rhoDimension));
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < rhoDimension; ++k) {
            // The offset has no term for leading dimensions, which is sound because the check
            // above left them at size 1.
            rows[static_cast<std::size_t>(i)][k] =
                rho->valueAtOffset(i * rowStride + static_cast<std::int64_t>(k) * columnStride);
        }
    }
    return rows;
}

} // namespace norvox
