#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryOptimizer.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLModel.hpp"

#include <memory>
#include <span>
#include <vector>

namespace norvox {

// Projects 256-value speaker embeddings to the 128 PLDA "rho" features with the PldaRho model,
// at most 32 per prediction, and carries the PLDA across-class variances psi that VBx reads.
// Copies share one memory optimizer. Thread safety: calls may run concurrently (the model accepts
// concurrent predictions; the optimizer's pool guards itself).
class PLDATransform {
public:
    static constexpr std::size_t embeddingDimension = 256;
    static constexpr std::size_t rhoDimension = 128;
    static constexpr std::size_t maxBatchSize = 32;

    PLDATransform(std::shared_ptr<const platform::coreml::MLModel> pldaRhoModel, std::vector<double> psi);

    // One rho row per embedding, in order. Throws OfflineDiarizationError: invalidConfiguration
    // for an embedding of another length (before any prediction), processingFailed for a missing
    // or short "rho" output; CancellationError between batches; prediction errors pass through.
    // A failing warm-up prediction is logged and skipped.
    std::vector<std::vector<double>>
    transform(const std::vector<std::vector<float>>& embeddings,
              const platform::CancellationToken& cancellation = platform::CancellationToken::none()) const;
    // The same for one embedding; its rho row, or none when the model gave no row.
    std::vector<double>
    transform(const std::vector<float>& embedding,
              const platform::CancellationToken& cancellation = platform::CancellationToken::none()) const;

    // The cosine similarity of two rho vectors; 0 unless both have rhoDimension values and a
    // positive norm product.
    static double score(std::span<const double> a, std::span<const double> b);

    const std::vector<double>& psi() const { return psi_; }
    const std::vector<double>& phiParameters() const { return psi_; }

private:
    void performWarmup() const;
    std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> embeddings) const;

    std::shared_ptr<const platform::coreml::MLModel> pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_;
};

} // namespace norvox
