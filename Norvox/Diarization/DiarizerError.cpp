/*
 * Turns an error case into the text its base class carries, and keeps the case and message beside
 * it for callers that branch on them.
 */
#include "Norvox/Diarization/DiarizerError.hpp"

namespace norvox {
namespace {

std::string describe(DiarizerError::Case errorCase, const std::string& message) {
    using Case = DiarizerError::Case;
    switch (errorCase) {
    case Case::processingFailed: return "Processing failed: " + message;
    case Case::notInitialized: return "Diarization system not initialized. Call initialize() first.";
    case Case::modelDownloadFailed: return "Failed to download required models.";
    case Case::modelCompilationFailed: return "Failed to compile CoreML models.";
    case Case::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
    case Case::invalidAudioData: return "Invalid audio data provided.";
    case Case::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
    case Case::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    // Reached only by a value outside the enumeration, since each named case returns above.
    return "Processing failed: " + message;
}

} // namespace

DiarizerError::DiarizerError(Case errorCase) : DiarizerError(errorCase, {}) {}

// The base class is built before the members, so describe() reads the message before it is moved
// into message_.
DiarizerError::DiarizerError(Case errorCase, std::string message)
    : platform::LocalizedError(describe(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

DiarizerError DiarizerError::processingFailed(std::string message) {
    return DiarizerError(Case::processingFailed, std::move(message));
}

} // namespace norvox
