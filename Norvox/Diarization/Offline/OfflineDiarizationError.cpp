/*
 * Builds the pipeline's errors: each factory pairs a case with its message, and the private
 * constructor turns both into the text handed to the base class, while keeping them separately for
 * callers that branch on the case.
 */
#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"

namespace norvox {
namespace {

std::string describe(OfflineDiarizationError::Case errorCase, const std::string& message) {
    using Case = OfflineDiarizationError::Case;
    switch (errorCase) {
    case Case::modelNotLoaded: return "Model not loaded: " + message;
    case Case::invalidConfiguration: return "Invalid configuration: " + message;
    case Case::invalidBatchSize: return "Invalid batch size: " + message;
    case Case::processingFailed: return "Processing failed: " + message;
    case Case::exportFailed: return "Failed to export data: " + message;
    // The message is left out, as this case carries none.
    case Case::noSpeechDetected: return "No speech detected in audio";
    }
    // Reached only for a value outside the enumerators. Without a default label, compilers can
    // warn when a new case is not handled above.
    return "Processing failed: " + message;
}

} // namespace

// The base is initialised first, so describe() reads the message before it is moved into the
// member.
OfflineDiarizationError::OfflineDiarizationError(Case errorCase, std::string message)
    : platform::LocalizedError(describe(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(std::string message) {
    return {Case::modelNotLoaded, std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(std::string message) {
    return {Case::invalidConfiguration, std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(std::string message) {
    return {Case::invalidBatchSize, std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(std::string message) {
    return {Case::processingFailed, std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(std::string message) {
    return {Case::exportFailed, std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() { return {Case::noSpeechDetected, {}}; }

} // namespace norvox
