#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// Failures of the Sortformer diarizers, streaming and whole-file. The description is a fixed
// prefix followed directly by the payload, for the cases that carry one.
class SortformerError : public platform::LocalizedError {
public:
    enum class Case {
        modelLoadFailed,         // "Failed to load Sortformer model: "
        preprocessorFailed,      // "Preprocessor failed: "
        inferenceFailed,         // "Inference failed: "
        invalidState,            // "Invalid state: "
        configurationError,      // "Configuration error: "
        insufficientChunkLength, // "Insufficient chunk length: "
        insufficientPredsLength, // "Insufficient preds length: "
        notInitialized,          // no payload
        invalidAudioData,        // no payload
    };

    static SortformerError modelLoadFailed(std::string text) { return {Case::modelLoadFailed, std::move(text)}; }
    static SortformerError preprocessorFailed(std::string text) { return {Case::preprocessorFailed, std::move(text)}; }
    static SortformerError inferenceFailed(std::string text) { return {Case::inferenceFailed, std::move(text)}; }
    static SortformerError invalidState(std::string text) { return {Case::invalidState, std::move(text)}; }
    static SortformerError configurationError(std::string text) { return {Case::configurationError, std::move(text)}; }
    static SortformerError insufficientChunkLength(std::string text) {
        return {Case::insufficientChunkLength, std::move(text)};
    }
    static SortformerError insufficientPredsLength(std::string text) {
        return {Case::insufficientPredsLength, std::move(text)};
    }
    static SortformerError notInitialized() { return {Case::notInitialized, {}}; }
    static SortformerError invalidAudioData() { return {Case::invalidAudioData, {}}; }

    Case errorCase() const { return case_; }
    // The payload; empty for the cases without one.
    const std::string& text() const { return text_; }

private:
    SortformerError(Case errorCase, std::string text);

    Case case_;
    std::string text_;
};

} // namespace norvox
