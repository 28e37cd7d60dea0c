#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// Failures of the voice activity detector; what() is the fixed description of each case.
// An immutable value that may cross threads.
class VadError : public platform::LocalizedError {
public:
    enum class Case { modelProcessingFailed, notInitialized, modelLoadingFailed };

    // "Model processing failed: " + message.
    static VadError modelProcessingFailed(std::string message) {
        return VadError(Case::modelProcessingFailed, std::move(message));
    }
    // "VAD system not initialized".
    static VadError notInitialized() { return VadError(Case::notInitialized); }
    // "Failed to load VAD model".
    static VadError modelLoadingFailed() { return VadError(Case::modelLoadingFailed); }

    Case errorCase() const { return case_; }
    // The text of modelProcessingFailed; empty for the other cases.
    const std::string& message() const { return message_; }

private:
    explicit VadError(Case errorCase, std::string message = {});

    Case case_;
    std::string message_;
};

} // namespace norvox
