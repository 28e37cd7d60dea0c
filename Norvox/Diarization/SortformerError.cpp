/*
 * Builds the readable message of a Sortformer failure from its case and payload, and keeps both so
 * that callers can still examine them separately.
 */
#include "Norvox/Diarization/SortformerError.hpp"

namespace norvox {
namespace {

std::string describe(SortformerError::Case errorCase, const std::string& text) {
    using Case = SortformerError::Case;
    switch (errorCase) {
    case Case::modelLoadFailed: return "Failed to load Sortformer model: " + text;
    case Case::preprocessorFailed: return "Preprocessor failed: " + text;
    case Case::inferenceFailed: return "Inference failed: " + text;
    case Case::invalidState: return "Invalid state: " + text;
    case Case::configurationError: return "Configuration error: " + text;
    case Case::insufficientChunkLength: return "Insufficient chunk length: " + text;
    case Case::insufficientPredsLength: return "Insufficient preds length: " + text;
    case Case::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
    case Case::invalidAudioData: return "Invalid audio data provided.";
    }
    // Reached only by a value outside the enumerators; the switch has no default label.
    return "Invalid state: " + text;
}

} // namespace

// The base class is initialized before the members, so describe() reads text before it is moved
// into text_.
SortformerError::SortformerError(Case errorCase, std::string text)
    : platform::LocalizedError(describe(errorCase, text)), case_(errorCase), text_(std::move(text)) {}

} // namespace norvox
